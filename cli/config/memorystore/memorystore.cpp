/*
 * Answers credential lookups from a map in memory first and from an optional fallback store
 * second. New builds the store by running its options in order on a fresh Config. Each option here
 * replaces one field under the exclusive lock, while lookups share the lock and keep it during the
 * fallback's call.
 */
#include "cli/config/memorystore/memorystore.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace config::memorystore {

const errors::Error ErrValueNotFound = errors::New("value not found");

// Config befriends this struct, so the option lambdas, which are not members, reach its private
// fields through it.
struct Access {
  static std::shared_mutex& Lock(Config& c) { return c.lock; }
  static credentials::AuthConfigs& Memory(Config& c) { return c.memoryCredentials; }
  static std::shared_ptr<credentials::Store>& Fallback(Config& c) { return c.fallbackStore; }
};

errors::Result<types::AuthConfig> Config::Get(std::string_view server_address) {
  std::shared_lock lk(lock);
  if (auto it = memoryCredentials.find(std::string(server_address)); it != memoryCredentials.end()) {
    return it->second;
  }
  if (fallbackStore) return fallbackStore->Get(server_address);
  return errors::Fail(ErrValueNotFound);
}

errors::Result<credentials::AuthConfigs> Config::GetAll() {
  std::shared_lock lk(lock);
  credentials::AuthConfigs all;
  if (fallbackStore) {
    // A failing fallback still leaves the memory records to list.
    auto from = fallbackStore->GetAll();
    if (from) {
      all = std::move(*from);
    } else {
      std::string line = "memorystore:  " + from.error().Message() + "\n";
      for (size_t done = 0; done < line.size();) {
        ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
  }
  // Memory goes last so that it wins: fallback {a:1, b:2} with memory {b:3} lists {a:1, b:3}.
  for (const auto& [k, v] : memoryCredentials) all[k] = v;
  return all;
}

Option WithAuthConfig(credentials::AuthConfigs config) {
  return [config = std::move(config)](Config& c) -> errors::Status {
    std::unique_lock lk(Access::Lock(c));
    // Copied, not moved, so the same option can be applied again.
    Access::Memory(c) = config;
    return {};
  };
}

Option WithFallbackStore(std::shared_ptr<credentials::Store> store) {
  return [store = std::move(store)](Config& c) -> errors::Status {
    std::unique_lock lk(Access::Lock(c));
    Access::Fallback(c) = store;
    return {};
  };
}

errors::Result<std::shared_ptr<credentials::Store>> New(std::vector<Option> options) {
  auto c = std::make_shared<Config>();
  for (auto& opt : options) {
    // The first failing option ends the build, and the half-configured store is dropped.
    if (auto st = opt(*c); !st) return errors::Fail(st.error());
  }
  return std::shared_ptr<credentials::Store>(std::move(c));
}

}  // namespace config::memorystore

