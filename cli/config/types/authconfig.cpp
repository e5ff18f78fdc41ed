/*
 * Tells whether a credential record is blank; one non-empty field, even Email alone, makes it
 * count.
 */
#include "cli/config/types/authconfig.h"

namespace config::types {

bool AuthConfig::Empty() const {
  return Username.empty() && Password.empty() && Auth.empty() && Email.empty() && ServerAddress.empty() &&
         IdentityToken.empty() && RegistryToken.empty();
}

}  // namespace config::types
