#pragma once
// Which environment the service runs in, detected once per process.

#include <optional>
#include <string>
#include <string_view>

namespace environment {

enum Environment : int {
  EnvironmentUnknown = 0,
  EnvironmentDesktop = 1,  // the desktop application's backend process
  EnvironmentTarvo = 2,
  EnvironmentCloud = 3,
};

// Detected on the first call (once, also when first called from several
// threads) and the same for the rest of the process: Desktop when the
// executable is named "com.vornik.backend"; else ORVANE_ENVIRONMENT exactly
// "tarvo" or "cloud"; else Unknown.
Environment Get();

namespace detail {
// The rules behind Get. exe_path: the running executable, when known;
// start_dir: the working directory at start-up, when known (needed only for
// a relative exe_path); env: ORVANE_ENVIRONMENT, empty when unset.
Environment detect(const std::optional<std::string>& exe_path, const std::optional<std::string>& start_dir,
                   std::string_view env);
}  // namespace detail

}  // namespace environment
