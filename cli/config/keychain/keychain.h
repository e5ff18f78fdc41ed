#pragma once
// The registry client's source of credentials: given what it is about to
// access, a keychain answers with the credentials to send, or with none
// (anonymous access). A failure means the access must not go ahead.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/config/helpers/client/client.h"
#include "pkg/errors/error.h"

namespace keychain {

// What the registry client authenticates with. No printing on purpose: the
// values are secrets.
struct Credential {
  std::string username;
  std::string password;
  std::string auth;  // base64 "user:password", when that is all there is
  std::string identity_token;
  std::string registry_token;

  // Nothing to send.
  bool Anonymous() const;
  friend bool operator==(const Credential&, const Credential&) = default;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // registry is a registry host ("host" or "host:port") or a repository on
  // it ("host/namespace/name"); a repository is looked up by its full name
  // first, then by its host.
  virtual errors::Result<Credential> Resolve(std::string_view registry) = 0;
};

// Always anonymous.
std::shared_ptr<Keychain> Anonymous();

// A fixed set, keyed like Resolve's argument: the full text first, then the
// host. Anonymous for anything else.
class Fixed final : public Keychain {
 public:
  explicit Fixed(std::map<std::string, Credential> by_key) : by_key_(std::move(by_key)) {}
  errors::Result<Credential> Resolve(std::string_view registry) override;

 private:
  std::map<std::string, Credential> by_key_;
};

// The default chain: the user's configuration file (in ".vornik" under the
// home directory, or in VORNIK_CONFIG) with its credential helpers and
// VORNIK_AUTH_CONFIG in front; else the file REGISTRY_AUTH_FILE names; else
// "containers/auth.json" under XDG_RUNTIME_DIR; else anonymous. Files are
// read again on every lookup; lookups run one at a time.
struct DefaultOptions {
  // The bound of one credential-helper run.
  std::chrono::milliseconds helper_timeout = config::helpers::client::kDefaultTimeout;
  // The configuration directory used when VORNIK_CONFIG is empty.
  std::function<std::string()> config_dir;  // unset: config::Dir
};

class Default final : public Keychain {
 public:
  explicit Default(DefaultOptions options = {});
  errors::Result<Credential> Resolve(std::string_view registry) override;

 private:
  DefaultOptions options_;
  std::mutex mu_;
};

// The key under which the default registry's credentials are kept.
std::string DefaultAuthKey();

}  // namespace keychain
