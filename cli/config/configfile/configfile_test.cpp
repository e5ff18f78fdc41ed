/*
 * Feeds JSON texts held in memory to the configuration file's readers and checks the records or
 * errors that come back. One base64 "auth" text is decoded first, then the whole file is read
 * through LoadText, then the VORNIK_AUTH_CONFIG text. The two JSON readers differ on purpose in
 * these tables: the file reader passes over unknown keys and text after the first value, while the
 * environment reader refuses unknown keys and a second value. The last test goes one step further
 * and asks a loaded file for credentials, which brings in the choice between file and helper.
 */
#include "cli/config/configfile/configfile.h"

#include <gtest/gtest.h>

#include "cli/config/testing/fixtures.h"
#include "pkg/io/io.h"

namespace config::configfile {
namespace {

using config::testing::B64;
using config::testing::ScopedEnv;

// The string reader lives only for this call, so what a test checks afterwards must already have
// been copied into cf.
errors::Status LoadText(ConfigFile& cf, const std::string& text) {
  io::StringReader r(text);
  return cf.LoadFromReader(r);
}

// The text is split at its first colon, so "user:pa:ss" gives the password "pa:ss", and an empty
// password is allowed while an empty user is not. NUL bytes are trimmed from both ends of the
// password but kept inside it: the 7 bytes of "u:\0\0pw\0" give "pw", while "p\0w" stays 3 bytes
// long. Those rows pass explicit lengths because a std::string built from a plain literal would
// end at the first NUL.
TEST(DecodeAuthTest, Table) {
  struct Case {
    std::string auth;
    std::string user, password, err;
  } cases[] = {
      {"", "", "", ""},
      {B64("user:pass"), "user", "pass", ""},
      {B64("user:pa:ss"), "user", "pa:ss", ""},
      {B64("user:"), "user", "", ""},
      {B64(std::string("u:\0\0pw\0", 7)), "u", "pw", ""},
      {B64(std::string("u:p\0w", 5)), "u", std::string("p\0w", 3), ""},
      {B64("nocolon"), "", "", "Invalid auth configuration file"},
      {B64(":pw"), "", "", "Invalid auth configuration file"},
      {"!!!!", "", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = decodeAuth(c.auth);
    // An empty err marks a row that must succeed. The ASSERT ends the test on a mismatch, since
    // the next line reads the error, which only a failed result has.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.auth;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.auth;
    EXPECT_EQ(r->first, c.user);
    EXPECT_EQ(r->second, c.password);
  }
}

// Keys are matched regardless of case ("AUTHS", "Auth", "CredsStore"), a nested unknown key is
// skipped whole, and the text after the closing brace is not an error.
TEST(LoadFromReaderTest, ReadsTheRecordLeniently) {
  ConfigFile cf;
  auto st = LoadText(cf,
                     "{\"AUTHS\":{\"r.example.com\":{\"Auth\":\"" + B64("alice:pw") +
                         "\",\"email\":\"a@example.com\",\"serveraddress\":\"ignored\"},"
                         "\"plain.example.com\":{\"username\":\"bob\",\"password\":\"pw2\"}},"
                         "\"CredsStore\":\"desktop\",\"credHelpers\":{\"h.example.com\":\"h\"},"
                         "\"HttpHeaders\":{\"X-A\":\"1\"},\"psFormat\":\"table\",\"pruneFilters\":[\"a\"],"
                         "\"proxies\":{\"default\":{\"httpProxy\":\"http://p\"}},"
                         "\"plugins\":{\"p\":{\"k\":\"v\"}},\"unknownKey\":{\"deep\":[1,2]},"
                         "\"experimental\":\"enabled\"} trailing garbage");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(cf.AuthConfigs.size(), 2u);
  const auto& a = cf.AuthConfigs.at("r.example.com");
  EXPECT_EQ(a.Username, "alice");
  EXPECT_EQ(a.Password, "pw");
  // The "auth" text is split into user name and password and does not stay in the record.
  EXPECT_EQ(a.Auth, "");
  EXPECT_EQ(a.Email, "a@example.com");
  // The address is taken from the entry's key; the "serveraddress" value written in the file has
  // no effect.
  EXPECT_EQ(a.ServerAddress, "r.example.com");
  const auto& b = cf.AuthConfigs.at("plain.example.com");
  EXPECT_EQ(b.Username, "bob");
  EXPECT_EQ(b.Password, "pw2");
  EXPECT_EQ(b.ServerAddress, "plain.example.com");
  EXPECT_EQ(cf.CredentialsStore, "desktop");
  EXPECT_EQ(cf.CredentialHelpers.at("h.example.com"), "h");
  EXPECT_EQ(cf.HTTPHeaders.at("X-A"), "1");
  EXPECT_EQ(cf.PsFormat, "table");
  EXPECT_EQ(cf.PruneFilters, std::vector<std::string>{"a"});
  EXPECT_EQ(cf.Proxies.at("default").HTTPProxy, "http://p");
  EXPECT_EQ(cf.Plugins.at("p").at("k"), "v");
  EXPECT_EQ(cf.Experimental, "enabled");
}

// Input without any JSON value counts as an empty configuration here, so a blank file loads with
// no records instead of failing at end of input.
TEST(LoadFromReaderTest, EmptyOrBlankInputIsNoError) {
  for (const char* text : {"", "  \n\t"}) {
    ConfigFile cf;
    EXPECT_TRUE(LoadText(cf, text));
    EXPECT_TRUE(cf.AuthConfigs.empty());
  }
}

// Each text carries "hunter2" where a secret could stand, and no error may repeat it. Where a
// value has the wrong type, the message must still name the key, so that a user can find the
// entry. The rows with an empty must_name are broken syntax, input cut inside a string, and a
// top-level string; for them only the absence of the value is checked.
TEST(LoadFromReaderTest, ErrorsNameKeysNeverValues) {
  struct Case {
    std::string text;
    std::string must_name;
  } cases[] = {
      {"{\"auths\":{\"r.example.com\":{\"username\":\"hunter2\",\"password\":[\"hunter2\"]}}}", "password"},
      {"{\"auths\":{\"r.example.com\":\"hunter2\"}}", "auths.r.example.com"},
      {"{\"auths\":\"hunter2\"}", "auths"},
      {"{\"credsStore\":[\"hunter2\"]}", "credsStore"},
      {"{\"credHelpers\":{\"h\":[\"hunter2\"]}}", "h"},
      {"{\"pruneFilters\":\"hunter2\"}", "pruneFilters"},
      {"{\"auths\":{\"r.example.com\":{\"password\":\"hunter2\" \"x\"}}}", ""},
      {"{\"auths\":{\"r.example.com\":{\"password\":\"hunter2", ""},
      {"\"hunter2\"", ""},
  };
  for (const auto& c : cases) {
    ConfigFile cf;
    auto st = LoadText(cf, c.text);
    ASSERT_FALSE(st) << c.text;
    std::string msg = st.error().Message();
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    if (!c.must_name.empty()) {
      EXPECT_NE(msg.find(c.must_name), std::string::npos) << msg;
    }
  }
}

// One entry whose decoded text has no colon fails the whole load. The check goes by error
// identity, so it would still hold if the message gained context around ErrInvalidAuth.
TEST(LoadFromReaderTest, BadAuthStopsTheRead) {
  ConfigFile cf;
  auto st = LoadText(cf, "{\"auths\":{\"r.example.com\":{\"auth\":\"" + B64("nocolon") + "\"}}}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrInvalidAuth));
}

// After the first value, a closing bracket ends the check, so " }garbage" passes and still yields
// 1 record, while a second object or a bare "x" is refused. An entry must hold "auth" and nothing
// else: "username" is an unknown field here although the file reader takes it, and a null entry
// counts as one without "auth".
TEST(ParseAuthConfigEnvTest, Table) {
  const std::string ok = "{\"auths\":{\"r.example.com\":{\"auth\":\"" + B64("envy:pw") + "\"}}}";
  struct Case {
    std::string text;
    // Compared only in rows that must succeed; the 0 in a failing row is a filler.
    size_t records;
    std::string err;
  } cases[] = {
      {"", 0, ""},
      {"   ", 0, ""},
      {"{}", 0, ""},
      {"null", 0, ""},
      {ok, 1, ""},
      {ok + " \n", 1, ""},
      {ok + "]", 1, ""},
      {ok + " }garbage", 1, ""},
      {ok + ok, 0, "VORNIK_AUTH_CONFIG does not support more than one JSON object"},
      {ok + " x", 0, "VORNIK_AUTH_CONFIG does not support more than one JSON object"},
      {"{\"auths\":{},\"credsStore\":\"x\"}", 0, "json: unknown field \"credsStore\""},
      {"{\"Auths\":{\"r\":{\"AUTH\":\"" + B64("u:p") + "\"}}}", 1, ""},
      {"{\"auths\":{\"r\":{\"auth\":\"" + B64("u:p") + "\",\"username\":\"u\"}}}", 0,
       "json: unknown field \"username\""},
      {"{\"auths\":{\"r\":{}}}", 0, "VORNIK_AUTH_CONFIG environment variable is missing key `auth` for r"},
      {"{\"auths\":{\"r\":null}}", 0, "VORNIK_AUTH_CONFIG environment variable is missing key `auth` for r"},
      {"{\"auths\":{\"r\":{\"auth\":\"" + B64("nocolon") + "\"}}}", 0, "Invalid auth configuration file"},
      {"[]", 0, "json: cannot unmarshal array into value of type object"},
      // The first value's own faults are found before what follows it; an
      // entry's missing "auth" only after.
      {"{\"auths\":{},\"credsStore\":\"x\"} {}", 0, "json: unknown field \"credsStore\""},
      {"{\"auths\":{\"r\":{\"auth\":\"x\",\"extra\":1}}} {}", 0, "json: unknown field \"extra\""},
      {"{\"auths\":\"x\"} {}", 0, "json: cannot unmarshal string into field \"auths\" of type object"},
      {"{\"auths\":{\"r\":{}}} {}", 0, "VORNIK_AUTH_CONFIG does not support more than one JSON object"},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthConfigEnv(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->size(), c.records) << c.text;
  }
  // The table only counts records, so the content of one is checked here: "envy:pw" is split, and
  // the address comes from the entry's key.
  auto r = ParseAuthConfigEnv(ok);
  const auto& rec = r->at("r.example.com");
  EXPECT_EQ(rec.Username, "envy");
  EXPECT_EQ(rec.Password, "pw");
  EXPECT_EQ(rec.ServerAddress, "r.example.com");
}

TEST(GetCredentialsStoreTest, AnEmptyPerHostHelperMeansTheFile) {
  // The variable is cleared for the test so that a value inherited from the caller's environment
  // cannot take part in the lookups below.
  ScopedEnv env("VORNIK_AUTH_CONFIG", std::nullopt);
  ConfigFile cf;
  // The host's own entry in "credHelpers" wins over "credsStore" even when it is empty, and empty
  // selects the file. The second lookup relies on no program called
  // vornik-credential-absent-helper being on PATH.
  ASSERT_TRUE(LoadText(cf, "{\"credsStore\":\"absent-helper\",\"credHelpers\":{\"r.example.com\":\"\"},"
                           "\"auths\":{\"r.example.com\":{\"username\":\"u\",\"password\":\"p\"}}}"));
  auto rec = cf.GetAuthConfig("r.example.com");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Username, "u");
  // Any other host goes to the (missing) credsStore helper.
  EXPECT_FALSE(cf.GetAuthConfig("q.example.com"));
}

}  // namespace
}  // namespace config::configfile
