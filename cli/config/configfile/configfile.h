#pragma once
// The registry-client configuration file "config.json": its record, its
// reading, which credential store answers for a registry host, and the
// VORNIK_AUTH_CONFIG variable that can stand in front of that store.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/config/credentials/credentials.h"
#include "cli/config/helpers/client/client.h"
#include "cli/config/types/authconfig.h"
#include "pkg/errors/error.h"
#include "pkg/io/io.h"

namespace config::configfile {

struct ProxyConfig {
  std::string HTTPProxy;   // "httpProxy"
  std::string HTTPSProxy;  // "httpsProxy"
  std::string NoProxy;     // "noProxy"
  std::string FTPProxy;    // "ftpProxy"
  std::string AllProxy;    // "allProxy"
};

// "Invalid auth configuration file": an "auth" without ":" or user name.
extern const errors::Error ErrInvalidAuth;

class ConfigFile final : public credentials::store {
 public:
  credentials::AuthConfigs AuthConfigs;                          // "auths"
  std::map<std::string, std::string> HTTPHeaders;                // "HttpHeaders"
  std::string PsFormat;                                          // "psFormat"
  std::string ImagesFormat;                                      // "imagesFormat"
  std::string NetworksFormat;                                    // "networksFormat"
  std::string PluginsFormat;                                     // "pluginsFormat"
  std::string VolumesFormat;                                     // "volumesFormat"
  std::string StatsFormat;                                       // "statsFormat"
  std::string DetachKeys;                                        // "detachKeys"
  std::string CredentialsStore;                                  // "credsStore"
  std::map<std::string, std::string> CredentialHelpers;          // "credHelpers"
  std::string Filename;                                          // never in JSON
  std::string ServiceInspectFormat;                              // "serviceInspectFormat"
  std::string ServicesFormat;                                    // "servicesFormat"
  std::string TasksFormat;                                       // "tasksFormat"
  std::string SecretFormat;                                      // "secretFormat"
  std::string ConfigFormat;                                      // "configFormat"
  std::string NodesFormat;                                       // "nodesFormat"
  std::vector<std::string> PruneFilters;                         // "pruneFilters"
  std::map<std::string, ProxyConfig> Proxies;                    // "proxies"
  std::string CurrentContext;                                    // "currentContext"
  std::vector<std::string> CLIPluginsExtraDirs;                  // "cliPluginsExtraDirs"
  std::map<std::string, std::map<std::string, std::string>> Plugins;  // "plugins"
  std::map<std::string, std::string> Aliases;                    // "aliases"
  std::map<std::string, std::string> Features;                   // "features"
  std::string Experimental;                                      // "experimental"

  // Reads one JSON value from r into this record (anything after it is
  // ignored; empty input is no error), then decodes every "auths" entry's
  // "auth" into its user name and password, clears "auth" and sets
  // "serveraddress" to the entry's key. Errors name keys, never values.
  errors::Status LoadFromReader(io::Reader& r);

  // The store for a registry host: the helper that "credHelpers" names for
  // it, else the one "credsStore" names, else this file; with a valid
  // VORNIK_AUTH_CONFIG, its records in front of that. Helper runs are
  // bounded by helper_timeout. The store refers to this record.
  std::shared_ptr<credentials::Store> GetCredentialsStore(
      std::string_view host, std::chrono::milliseconds helper_timeout = helpers::client::kDefaultTimeout) const;

  // Get of the store that GetCredentialsStore picks for host.
  errors::Result<types::AuthConfig> GetAuthConfig(
      std::string_view host, std::chrono::milliseconds helper_timeout = helpers::client::kDefaultTimeout) const;

  const credentials::AuthConfigs& GetAuthConfigs() const override { return AuthConfigs; }
  std::string GetFilename() const override { return Filename; }
};

// User name and password of an "auth" value. NUL characters are trimmed from
// both ends of the password.
errors::Result<std::pair<std::string, std::string>> decodeAuth(std::string_view auth);

// The records of a VORNIK_AUTH_CONFIG text: {"auths": {key: {"auth": ...}}}
// and nothing else; blank text gives none.
errors::Result<credentials::AuthConfigs> ParseAuthConfigEnv(std::string_view text);

}  // namespace config::configfile
