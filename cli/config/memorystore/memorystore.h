#pragma once
// Credentials held in memory (those of VORNIK_AUTH_CONFIG), asked before a
// fallback store.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "cli/config/credentials/credentials.h"

namespace config::memorystore {

// "value not found": no memory record and no fallback.
extern const errors::Error ErrValueNotFound;

class Config final : public credentials::Store {
 public:
  // The memory record whose key equals the address exactly, else the
  // fallback's answer, else ErrValueNotFound.
  errors::Result<types::AuthConfig> Get(std::string_view server_address) override;
  // The fallback's records overlaid with the memory records; a failing
  // fallback is reported on standard error and the memory records remain.
  errors::Result<credentials::AuthConfigs> GetAll() override;

 private:
  friend struct Access;
  std::shared_mutex lock;
  credentials::AuthConfigs memoryCredentials;
  std::shared_ptr<credentials::Store> fallbackStore;
};

// An option of New; its error ends New.
using Option = std::function<errors::Status(Config&)>;

Option WithAuthConfig(credentials::AuthConfigs config);
Option WithFallbackStore(std::shared_ptr<credentials::Store> store);

errors::Result<std::shared_ptr<credentials::Store>> New(std::vector<Option> options);

}  // namespace config::memorystore
