#pragma once
// Authentication challenges of a registry's 401 answers: each
// "WWW-Authenticate" value yields at most one scheme with its parameters.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/header.h"

namespace challenge {

struct Challenge {
  std::string Scheme;                             // lower case: "bearer", "basic", ...
  std::map<std::string, std::string> Parameters;  // lower-case names, values unquoted
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// One challenge per "WWW-Authenticate" value, in header order; values
// without a scheme add nothing. Never fails; the result may be empty.
std::vector<Challenge> parseAuthHeader(const http::Header& header);

// One header value: the scheme (empty when the value starts with no token)
// and the parameters read before the first thing that does not parse.
std::pair<std::string, std::map<std::string, std::string>> parseValueAndParams(std::string_view value);

// A token or a quoted string at the start of s, and what follows it. An
// unterminated quoted string gives an empty value and an empty rest.
std::pair<std::string, std::string_view> expectTokenOrQuoted(std::string_view s);

}  // namespace challenge
