/*
 * Looks up registry credentials in files and the environment afresh on each call. Resolve picks at
 * most one file, loads it into a new ConfigFile, asks that for the full name and then for the
 * host, and copies the first usable record into a Credential. A failure to load or to look up ends
 * the search instead of moving on to the next source. The mutex is held for the whole of Resolve,
 * helper runs included, so a slow helper delays other callers of the same object.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cli/config/config.h"
#include "cli/config/configfile/configfile.h"
#include "cli/config/keychain/keychain.h"
#include "pkg/distribution/reference/reference.h"
#include "pkg/io/io.h"
#include "pkg/strfmt/strfmt.h"

namespace keychain {

namespace {

namespace fs = std::filesystem;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Exists for the chain: can be examined and is not a directory.
bool FileExists(const std::string& path) {
  // An unset variable arrives here as an empty path and counts as no file. stat follows symbolic
  // links, so a link to a regular file is accepted.
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Another tool's auth file: read like the configuration file, no Filename.
errors::Status LoadAuthFile(const std::string& path, config::configfile::ConfigFile& cf) {
  cf = config::configfile::ConfigFile{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(io::FromErrno("open " + path, errno));
  io::FdReader r(fd);
  auto st = cf.LoadFromReader(r);
  ::close(fd);
  if (!st) return errors::Fail(errors::Wrap(st.error(), strfmt::Sprintf("parsing config file (%s)", path)));
  return {};
}

}  // namespace

std::string DefaultAuthKey() { return "https://" + std::string(reference::kDefaultRegistry) + "/v1/"; }

Default::Default(DefaultOptions options) : options_(std::move(options)) {
  if (!options_.config_dir) options_.config_dir = [] { return config::Dir(); };
}

errors::Result<Credential> Default::Resolve(std::string_view registry) {
  std::lock_guard lk(mu_);
  config::configfile::ConfigFile cf;

  std::string home = config::HomeDir();
  std::string vornik_config = Getenv("VORNIK_CONFIG");
  bool found = !home.empty() && FileExists((fs::path(home) / config::kConfigDirName / config::kConfigFileName).string());
  if (!found && !vornik_config.empty()) {
    found = FileExists((fs::path(vornik_config) / config::kConfigFileName).string());
  }
  std::string auth_file = Getenv("REGISTRY_AUTH_FILE");
  std::string xdg = Getenv("XDG_RUNTIME_DIR");
  std::string xdg_file = xdg.empty() ? "" : (fs::path(xdg) / "containers" / "auth.json").string();
  if (found) {
    // The variable's directory wins even when only the home file exists.
    auto st = config::Load(vornik_config.empty() ? options_.config_dir() : vornik_config, cf);
    if (!st) return errors::Fail(st.error());
  } else if (FileExists(auth_file)) {
    if (auto st = LoadAuthFile(auth_file, cf); !st) return errors::Fail(st.error());
  } else if (FileExists(xdg_file)) {
    if (auto st = LoadAuthFile(xdg_file, cf); !st) return errors::Fail(st.error());
  } else {
    // GetAuthConfig is not reached without a file, so VORNIK_AUTH_CONFIG has no effect on this
    // path.
    return Credential{};
  }

  std::string host(registry.substr(0, registry.find('/')));
  std::vector<std::string> keys{std::string(registry)};
  // "r.example.com/team/m" gives two keys, itself and "r.example.com"; a bare host gives one and
  // is not asked twice.
  if (host != registry) keys.push_back(host);
  for (std::string key : keys) {
    // Only the bare default host is rewritten; a repository name on it is asked as it stands, and
    // its host key follows.
    if (key == reference::kDefaultRegistry) key = DefaultAuthKey();
    auto rec = cf.GetAuthConfig(key, options_.helper_timeout);
    if (!rec) return errors::Fail(rec.error());
    // The address is no credential; left in place, it could make a record without secrets look
    // filled.
    rec->ServerAddress.clear();
    // An e-mail address alone authenticates nobody.
    config::types::AuthConfig without_email = *rec;
    without_email.Email.clear();
    if (without_email.Empty()) continue;
    return Credential{rec->Username, rec->Password, rec->Auth, rec->IdentityToken, rec->RegistryToken};
  }
  return Credential{};
}

}  // namespace keychain
