/*
 * Holds the two keychains that read no files: one answers every lookup with an empty Credential,
 * the other searches a fixed map by the full text and then by the part before the first slash.
 */
#include "cli/config/keychain/keychain.h"

namespace keychain {

namespace {

class anonymous final : public Keychain {
 public:
  errors::Result<Credential> Resolve(std::string_view) override { return Credential{}; }
};

}  // namespace

bool Credential::Anonymous() const {
  return username.empty() && password.empty() && auth.empty() && identity_token.empty() && registry_token.empty();
}

std::shared_ptr<Keychain> Anonymous() { return std::make_shared<anonymous>(); }

errors::Result<Credential> Fixed::Resolve(std::string_view registry) {
  if (auto it = by_key_.find(std::string(registry)); it != by_key_.end()) return it->second;
  // Without a slash, find gives npos and the whole text is kept.
  std::string host(registry.substr(0, registry.find('/')));
  if (auto it = by_key_.find(host); it != by_key_.end()) return it->second;
  return Credential{};
}

}  // namespace keychain
