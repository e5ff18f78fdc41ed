#pragma once
// One registry credential record, as the configuration file, the
// credential helpers and VORNIK_AUTH_CONFIG give it.

#include <string>

namespace config::types {

struct AuthConfig {
  std::string Username;
  std::string Password;
  // base64 of "user:password"; only in the file, cleared once it is read.
  std::string Auth;
  std::string Email;
  // The key under which the record was found.
  std::string ServerAddress;
  // Used in place of a password.
  std::string IdentityToken;
  std::string RegistryToken;

  // All fields empty: no credentials.
  bool Empty() const;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

}  // namespace config::types
