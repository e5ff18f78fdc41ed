/*
 * Turns failed registry calls into error values and reduces them to a code and message a caller
 * can report. ParseErrorBody reads the diagnostics of an HTTP answer, which are kept in a
 * ResponseError; Classify later walks an error's causes to find such answers and picks one code by
 * priority. NewRegistryError combines that code with the reference and the cause, and its Is
 * method maps the code back to the sentinels.
 */
#include "pkg/distribution/registry/errors.h"

#include <functional>

#include <boost/json/serialize.hpp>

#include "pkg/http/server_types.h"
#include "pkg/json/reader.h"
#include "pkg/strfmt/strfmt.h"

namespace registry {

// The three sentinels are compared by identity through SameAs, so another error with the same text
// does not match them.
const errors::Error ErrInvalidReference = errors::New("invalid model reference");
const errors::Error ErrModelNotFound = errors::New("model not found");
const errors::Error ErrUnauthorized = errors::New("unauthorized access to model");

std::string Error::Message() const { return strfmt::Sprintf("failed to pull model %q: %s - %s", Reference, Code, Msg); }

std::vector<errors::Error> Error::Unwrap() const {
  // An empty cause is left out of the list, so code that walks the causes gets no null entry from
  // here.
  if (!Err) return {};
  return {Err};
}

bool Error::Is(const errors::Error& target) const {
  // Both codes count as not found: one means the tag or digest is missing, the other the
  // repository. A code such as DENIED matches neither sentinel.
  if (target.SameAs(ErrModelNotFound)) return Code == "MANIFEST_UNKNOWN" || Code == "NAME_UNKNOWN";
  if (target.SameAs(ErrUnauthorized)) return Code == "UNAUTHORIZED";
  return false;
}

errors::Error NewRegistryError(std::string reference, std::string code, std::string message, errors::Error cause) {
  return errors::Make<Error>(std::move(reference), std::move(code), std::move(message), std::move(cause));
}

std::string ReferenceError::Message() const { return strfmt::Sprintf("invalid model reference %q: %v", Reference, Err); }

std::vector<errors::Error> ReferenceError::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

bool ReferenceError::Is(const errors::Error& target) const { return target.SameAs(ErrInvalidReference); }

errors::Error NewReferenceError(std::string reference, errors::Error cause) {
  return errors::Make<ReferenceError>(std::move(reference), std::move(cause));
}

std::string ResponseError::Message() const {
  std::string prefix = method + " " + url + ": ";
  // Without diagnostics the status code is the one thing left to report; once there are any, the
  // text gives them instead of the status.
  if (errors.empty()) {
    std::string text = strfmt::Sprintf("unexpected status code %d %s", status_code, http::StatusText(status_code));
    if (method == "HEAD") text += " (HEAD responses have no body)";
    return prefix + text;
  }
  auto one = [](const Diagnostic& d) {
    std::string s = d.code + ": " + d.message;
    if (!d.detail.empty()) s += "; " + d.detail;
    return s;
  };
  if (errors.size() == 1) return prefix + one(errors[0]);
  std::string s = prefix + "multiple errors returned: ";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) s += "; ";
    s += one(errors[i]);
  }
  return s;
}

std::vector<Diagnostic> ParseErrorBody(std::string_view body, int status_code) {
  std::vector<Diagnostic> out;
  if (auto v = json::Parse(body); v && v->is_object()) {
    if (const auto* list = json::Member(v->as_object(), "errors"); list && list->is_array()) {
      for (const auto& item : list->as_array()) {
        if (!item.is_object()) continue;
        Diagnostic d;
        (void)json::ReadString(item.as_object(), "code", d.code);
        (void)json::ReadString(item.as_object(), "message", d.message);
        if (const auto* det = json::Member(item.as_object(), "detail"); det && !det->is_null())
          d.detail = boost::json::serialize(*det);
        // An entry with neither code nor message is dropped, so a list of such entries counts as
        // empty for the 401 rule below.
        if (!d.code.empty() || !d.message.empty()) out.push_back(std::move(d));
      }
    }
  }
  // Applies only when nothing was parsed: a 401 that carries DENIED keeps DENIED and gets no
  // UNAUTHORIZED added.
  if (out.empty() && status_code == 401) out.push_back(Diagnostic{"UNAUTHORIZED", "authentication required", ""});
  return out;
}

namespace {

void CollectCodes(const errors::Error& err, std::vector<std::string>& codes, int depth = 0) {
  // The depth limit ends the recursion on very long cause chains; causes more than 64 levels down
  // are ignored.
  if (!err || depth > 64) return;
  if (const auto* re = dynamic_cast<const ResponseError*>(err.Node()))
    for (const auto& d : re->errors) codes.push_back(d.code);
  for (const auto& cause : err.Node()->Unwrap()) CollectCodes(cause, codes, depth + 1);
}

}  // namespace

Classification Classify(const errors::Error& err) {
  std::vector<std::string> codes;
  CollectCodes(err, codes);
  auto has = [&](std::string_view c) {
    for (const auto& x : codes)
      if (x == c) return true;
    return false;
  };
  // The order of these three checks is the priority, whatever order the registry listed the codes
  // in.
  if (has("UNAUTHORIZED")) return {"UNAUTHORIZED", "Authentication required for this model"};
  if (has("MANIFEST_UNKNOWN")) return {"MANIFEST_UNKNOWN", "Model not found"};
  if (has("NAME_UNKNOWN")) return {"NAME_UNKNOWN", "Repository not found"};
  return {"UNKNOWN", err.Message()};
}

}  // namespace registry
