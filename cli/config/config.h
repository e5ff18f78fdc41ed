#pragma once
// Where the registry-client configuration lives, and reading it.

#include <string>
#include <string_view>

#include "cli/config/configfile/configfile.h"
#include "pkg/errors/error.h"

namespace config {

// The configuration file's name inside the configuration directory.
inline constexpr std::string_view kConfigFileName = "config.json";
// The configuration directory's name under the home directory.
inline constexpr std::string_view kConfigDirName = ".vornik";

// The user's home directory: HOME, else the user database's entry for the
// current user, else empty.
std::string HomeDir();

// The configuration directory as the environment gives it now: VORNIK_CONFIG
// when non-empty, else ".vornik" under HomeDir() (relative when that is empty).
std::string DirFromEnvironment();

// DirFromEnvironment() as it was on the first call; kept for the process.
std::string Dir();

// Reads "config.json" in dir (Dir() when dir is empty) into cf, which always
// comes back as a usable record (Filename set, empty maps), also with an
// error. A missing file is no error: no credentials.
errors::Status Load(std::string_view dir, configfile::ConfigFile& cf);

}  // namespace config
