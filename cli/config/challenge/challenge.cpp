/*
 * Parses authentication header values into a lower-case scheme and a map of parameters.
 * parseAuthHeader hands each header value to parseValueAndParams, which takes the scheme with
 * ExpectToken and then loops over comma-led parameters, reading their values with
 * expectTokenOrQuoted. The readers return what they did not consume as a view into the same text,
 * and the next step goes on from there. Nothing reports an error: text that does not parse ends
 * the reading, and what was stored before it is kept.
 */
#include "cli/config/challenge/challenge.h"

#include <array>
#include <cstdint>

namespace challenge {
namespace {

enum : std::uint8_t { kSpace = 1, kToken = 2 };

constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> t{};
  constexpr std::string_view separators = "\"(),/:;<=>?@[]\\{} \t";
  for (int c = 0; c < 256; ++c) {
    bool sep = separators.find(static_cast<char>(c)) != std::string_view::npos;
    // 33 to 126 are the visible ASCII characters, so control bytes and bytes from 127 up get no
    // class bit here and end a token.
    if (c >= 33 && c <= 126 && !sep) t[c] |= kToken;
  }
  t[' '] |= kSpace;
  t['\t'] |= kSpace;
  t['\r'] |= kSpace;
  t['\n'] |= kSpace;
  return t;
}

constexpr std::array<std::uint8_t, 256> kClasses = MakeClasses();

// The cast matters where char is signed: byte 0xC3 would otherwise be a negative index.
bool Is(char c, std::uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Is(s[i], kSpace)) ++i;
  return s.substr(i);
}

// The longest run of token characters and the rest.
std::pair<std::string_view, std::string_view> ExpectToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Is(s[i], kToken)) ++i;
  return {s.substr(0, i), s.substr(i)};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::pair<std::string, std::string_view> expectTokenOrQuoted(std::string_view s) {
  if (s.empty() || s[0] != '"') {
    auto [tok, rest] = ExpectToken(s);
    return {std::string(tok), rest};
  }
  s.remove_prefix(1);
  for (size_t i = 0; i < s.size(); ++i) {
    // No escape came before this closing quote, so the content is copied in one piece.
    if (s[i] == '"') return {std::string(s.substr(0, i)), s.substr(i + 1)};
    if (s[i] == '\\') {
      // From the first escape on, copy byte by byte.
      std::string value(s.substr(0, i));
      // Starts at the backslash itself, so the first escape goes through the same branch as later
      // ones.
      for (size_t j = i; j < s.size(); ++j) {
        if (s[j] == '"') return {value, s.substr(j + 1)};
        if (s[j] == '\\') {
          // Drops the backslash and keeps the next byte as it is: \" gives a quote, \c gives c.
          ++j;
          if (j == s.size()) break;
        }
        value.push_back(s[j]);
      }
      return {std::string(), std::string_view()};
    }
  }
  return {std::string(), std::string_view()};
}

std::pair<std::string, std::map<std::string, std::string>> parseValueAndParams(std::string_view value) {
  std::map<std::string, std::string> params;
  auto [scheme, rest] = ExpectToken(value);
  if (scheme.empty()) return {std::string(), std::move(params)};
  // The added comma makes the first parameter look like the later ones, so one loop reads them
  // all. With a scheme alone s is just "," and the loop ends at the empty key.
  std::string s = "," + std::string(SkipSpace(rest));
  std::string_view cur = s;
  while (!cur.empty() && cur[0] == ',') {
    cur = SkipSpace(cur.substr(1));
    auto [key, after_key] = ExpectToken(cur);
    if (key.empty()) break;
    if (after_key.empty() || after_key[0] != '=') break;
    auto [val, after_val] = expectTokenOrQuoted(after_key.substr(1));
    // An unterminated quoted string also comes back empty, so realm="" cannot be told from it and
    // stops the loop too.
    if (val.empty()) break;
    params[Lower(key)] = std::move(val);
    cur = SkipSpace(after_val);
  }
  return {Lower(scheme), std::move(params)};
}

std::vector<Challenge> parseAuthHeader(const http::Header& header) {
  std::vector<Challenge> out;
  for (const std::string& v : header.Values("WWW-Authenticate")) {
    auto [scheme, params] = parseValueAndParams(v);
    if (!scheme.empty()) out.push_back(Challenge{std::move(scheme), std::move(params)});
  }
  return out;
}

}  // namespace challenge
