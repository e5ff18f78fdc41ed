#pragma once
// Error values of the registry client: the sentinels the service maps to
// status codes, the failure of a remote model read with its classified code,
// a reference that does not parse, and the registry's own error responses.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace registry {

extern const errors::Error ErrInvalidReference;  // "invalid model reference"
extern const errors::Error ErrModelNotFound;     // "model not found"
extern const errors::Error ErrUnauthorized;      // "unauthorized access to model"

// A failed read of a remote model.
class Error final : public errors::Base {
 public:
  Error(std::string reference, std::string code, std::string message, errors::Error err)
      : Reference(std::move(reference)), Code(std::move(code)), Msg(std::move(message)), Err(std::move(err)) {}
  // "failed to pull model %q: %s - %s"; the cause is not part of it.
  std::string Message() const override;
  std::vector<errors::Error> Unwrap() const override;
  // ErrModelNotFound for MANIFEST_UNKNOWN and NAME_UNKNOWN, ErrUnauthorized for UNAUTHORIZED.
  bool Is(const errors::Error& target) const override;

  std::string Reference;
  std::string Code;
  std::string Msg;  // the Message member; Message() is the error text
  errors::Error Err;
};

errors::Error NewRegistryError(std::string reference, std::string code, std::string message, errors::Error cause);

// A reference that does not parse.
class ReferenceError final : public errors::Base {
 public:
  ReferenceError(std::string reference, errors::Error err) : Reference(std::move(reference)), Err(std::move(err)) {}
  // "invalid model reference %q: %v".
  std::string Message() const override;
  std::vector<errors::Error> Unwrap() const override;
  bool Is(const errors::Error& target) const override;

  std::string Reference;
  errors::Error Err;
};

errors::Error NewReferenceError(std::string reference, errors::Error cause);

// One entry of a registry's error body {"errors":[{"code","message","detail"}]}.
struct Diagnostic {
  std::string code;
  std::string message;
  std::string detail;  // the detail member as JSON text, when present
};

// A registry's answer that was not the expected status. The text names the
// method, the URL without its query and the codes, never a credential.
class ResponseError final : public errors::Base {
 public:
  std::string Message() const override;

  std::string method;
  std::string url;  // query removed: it may carry signatures
  int status_code = 0;
  std::vector<Diagnostic> errors;
};

// The diagnostics of an error body; none for a body that is no such JSON.
// A 401 without codes counts as UNAUTHORIZED: the refusal is the registry's.
std::vector<Diagnostic> ParseErrorBody(std::string_view body, int status_code);

// What a failed remote read is reported as: the first of UNAUTHORIZED,
// MANIFEST_UNKNOWN, NAME_UNKNOWN among the registry codes anywhere in err's
// causes, else UNKNOWN with err's whole text.
struct Classification {
  std::string code;
  std::string message;
};
Classification Classify(const errors::Error& err);

}  // namespace registry
