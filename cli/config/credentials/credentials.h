#pragma once
// Credential stores: where the record for a registry comes from. The file
// store reads the "auths" entries of the configuration file; the native
// store asks a credential helper program and keeps only the fields helpers
// do not hold from the file. The service only reads credentials, so the
// stores offer reads only.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cli/config/helpers/client/client.h"
#include "cli/config/types/authconfig.h"
#include "pkg/errors/error.h"

namespace config::credentials {

using AuthConfigs = std::map<std::string, types::AuthConfig>;

class Store {
 public:
  virtual ~Store() = default;
  // The record for a server address; an empty record when there is none.
  virtual errors::Result<types::AuthConfig> Get(std::string_view server_address) = 0;
  // Every record the store holds, by server key.
  virtual errors::Result<AuthConfigs> GetAll() = 0;
};

// What a file store needs of the configuration file it reads.
class store {
 public:
  virtual ~store() = default;
  virtual const AuthConfigs& GetAuthConfigs() const = 0;
  virtual std::string GetFilename() const = 0;
};

// host or host:port of a registry address: the URL's host name (and port)
// for a text with "://", else the text up to the first "/". Not lower-cased.
std::string ConvertToHostname(std::string_view maybe_url);

// The "auths" entries of file, which must outlive the store.
std::shared_ptr<Store> NewFileStore(const store& file);

// Asks the helper program "vornik-credential-<helper>" (each run bounded by
// timeout), over the file's records for the fields helpers do not keep.
std::shared_ptr<Store> NewNativeStore(const store& file, std::string_view helper,
                                      std::chrono::milliseconds timeout = helpers::client::kDefaultTimeout);
// The same over a given program function.
std::shared_ptr<Store> NewNativeStore(const store& file, helpers::client::ProgramFunc program);

// The helper program's name for a helper name.
std::string HelperProgram(std::string_view helper);

}  // namespace config::credentials
