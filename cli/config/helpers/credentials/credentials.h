#pragma once
// The record a credential helper program exchanges with us, and the error
// values of the helper protocol.

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace config::helpers::credentials {

// JSON keys are the member names.
struct Credentials {
  std::string ServerURL;
  // The user name, or "<token>" when Secret is an identity token.
  std::string Username;
  std::string Secret;
};

// The user name that marks Secret as an identity token.
inline constexpr std::string_view kTokenUsername = "<token>";

// Kind markers: every protocol error matches one of these with errors::Is.
extern const errors::Error NotFound;
extern const errors::Error InvalidParameter;

// A protocol error: a fixed text and its kind.
struct ProtocolError : errors::Base {
  ProtocolError(std::string text, const errors::Error* kind) : text(std::move(text)), kind(kind) {}
  std::string Message() const override { return text; }
  bool Is(const errors::Error& target) const override { return target.SameAs(*kind); }
  std::string text;
  const errors::Error* kind;
};

extern const errors::Error errCredentialsNotFound;          // "credentials not found in native keychain"
extern const errors::Error errCredentialsMissingServerURL;  // "no credentials server URL"
extern const errors::Error errCredentialsMissingUsername;   // "no credentials username"

bool IsErrCredentialsNotFound(const errors::Error& err);
bool IsErrCredentialsMissingServerURL(const errors::Error& err);
bool IsErrCredentialsMissingUsername(const errors::Error& err);

}  // namespace config::helpers::credentials
