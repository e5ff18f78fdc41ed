/*
 * Looks records up in the configuration file's map, by exact key first and then by the host name
 * each key converts to.
 */
#include "cli/config/credentials/credentials.h"

namespace config::credentials {

namespace {

class fileStore final : public Store {
 public:
  explicit fileStore(const store& file) : file_(file) {}

  errors::Result<types::AuthConfig> Get(std::string_view server_address) override {
    const AuthConfigs& auths = file_.GetAuthConfigs();
    if (auto it = auths.find(std::string(server_address)); it != auths.end()) return it->second;
    for (const auto& [key, record] : auths) {
      if (ConvertToHostname(key) == server_address) return record;
    }
    return types::AuthConfig{};
  }

  errors::Result<AuthConfigs> GetAll() override { return file_.GetAuthConfigs(); }

 private:
  // Held by reference, so each call sees the file's current records.
  const store& file_;
};

}  // namespace

std::shared_ptr<Store> NewFileStore(const store& file) { return std::make_shared<fileStore>(file); }

}  // namespace config::credentials
