/*
 * Checks the challenge parser at three levels: one header value, the token or quoted string at the
 * start of a text, and a whole header. The first two run tables of inputs and compare each part of
 * the result, printing the case name or the input on failure. The parser reports no errors, so
 * refused input shows up as an empty scheme or as parameters missing from the map.
 */
#include "cli/config/challenge/challenge.h"

#include <gtest/gtest.h>

namespace challenge {
namespace {

using Params = std::map<std::string, std::string>;

// One header value and the full result it must give. The parameters are compared as a whole map,
// so one too many fails just as a missing one does.
struct ValueCase {
  std::string name;
  std::string value;
  std::string scheme;
  Params params;
};

TEST(ParseValueAndParams, Grammar) {
  // Several cases put a valid parameter after the bad one and expect it to be absent, which pins
  // that reading stops at the first failure and does not skip ahead: with realm="a", service ="s",
  // scope="x" only realm remains.
  const std::vector<ValueCase> cases = {
      {"bearer with quoted parameters",
       R"(Bearer realm="https://auth.example.com/token", service="registry.example.com", scope="repository:ai/llama:pull,push")",
       "bearer",
       {{"realm", "https://auth.example.com/token"},
        {"service", "registry.example.com"},
        {"scope", "repository:ai/llama:pull,push"}}},
      {"no blanks between parameters", R"(Bearer realm="r",service="s")", "bearer", {{"realm", "r"}, {"service", "s"}}},
      {"mixed case scheme and keys, values keep case", R"(BeArEr Realm="ABC",SERVICE=Xy)", "bearer",
       {{"realm", "ABC"}, {"service", "Xy"}}},
      {"scheme alone", "Basic", "basic", {}},
      {"basic realm", R"(Basic realm="Registry Realm")", "basic", {{"realm", "Registry Realm"}}},
      {"two challenges in one value: only the first", R"(Basic realm="a", Bearer realm="b")", "basic",
       {{"realm", "a"}}},
      {"blank before = stops", R"(Bearer realm="a", service ="s", scope="x")", "bearer", {{"realm", "a"}}},
      {"blank after = stops", R"(Bearer realm="a", service= "s")", "bearer", {{"realm", "a"}}},
      {"escaped quote kept", R"(Bearer realm="a\"b", service="s")", "bearer", {{"realm", "a\"b"}, {"service", "s"}}},
      {"escaped backslash and plain char", R"(Bearer realm="a\\b\c")", "bearer", {{"realm", "a\\bc"}}},
      {"unterminated quote not stored", R"(Bearer realm="a", service="s)", "bearer", {{"realm", "a"}}},
      {"unterminated after escape not stored", R"(Bearer realm="a\")", "bearer", {}},
      {"empty quoted value stops", R"(Bearer realm="", service="s")", "bearer", {}},
      {"unquoted value cut at /, then stop", "Bearer realm=https://x/y, service=s", "bearer", {{"realm", "https"}}},
      {"unquoted value cut at :", "Bearer service=a:b", "bearer", {{"service", "a"}}},
      {"later equal key replaces", R"(Bearer realm="a", REALM="b")", "bearer", {{"realm", "b"}}},
      {"key without = stops", R"(Bearer realm, service="s")", "bearer", {}},
      {"key at end of text stops", "Bearer realm", "bearer", {}},
      {"white space after the scheme and around commas", "Bearer \t realm=a ,\tservice=b", "bearer",
       {{"realm", "a"}, {"service", "b"}}},
      {"leading blank: no scheme", " Bearer realm=a", "", {}},
      {"leading separator: no scheme", "=Bearer", "", {}},
      {"empty", "", "", {}},
      {"non-ASCII byte ends the scheme", "Bear\xc3\xa9r realm=a", "bear", {}},
  };
  for (const auto& c : cases) {
    auto [scheme, params] = parseValueAndParams(c.value);
    EXPECT_EQ(scheme, c.scheme) << c.name;
    EXPECT_EQ(params, c.params) << c.name;
  }
}

// Pins where reading ends as well as the value: after a closing quote the rest starts right behind
// it, an input that starts with a separator comes back whole as the rest, and an open quote leaves
// nothing.
TEST(ExpectTokenOrQuoted, Rest) {
  struct Case {
    std::string in, value, rest;
  };
  const std::vector<Case> cases = {
      {"abc, x", "abc", ", x"}, {"\"a b\" tail", "a b", " tail"}, {"\"a\\\"b\"c", "a\"b", "c"},
      {"\"open", "", ""},       {"", "", ""},                     {"/x", "", "/x"},
  };
  for (const auto& c : cases) {
    auto [v, rest] = expectTokenOrQuoted(c.in);
    EXPECT_EQ(v, c.value) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(ParseAuthHeader, OneChallengePerFieldInOrderAndCaseFreeName) {
  http::Header h;
  // Added under a lower-case name, yet it must be found as "WWW-Authenticate" and come first in
  // the result.
  h.Add("www-authenticate", R"(Bearer realm="https://auth/token",service="reg")");
  h.Add("Content-Type", "text/plain");
  h.Add("WWW-Authenticate", R"(Basic realm="r")");
  // The leading blank means that no scheme is found, so this third value adds no challenge and the
  // size below is 2.
  h.Add("WWW-Authenticate", " not-a-challenge");
  auto got = parseAuthHeader(h);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Challenge{"bearer", {{"realm", "https://auth/token"}, {"service", "reg"}}}));
  EXPECT_EQ(got[1], (Challenge{"basic", {{"realm", "r"}}}));
}

TEST(ParseAuthHeader, NoHeaderIsEmpty) { EXPECT_TRUE(parseAuthHeader(http::Header{}).empty()); }

}  // namespace
}  // namespace challenge
