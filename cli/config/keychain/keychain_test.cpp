/*
 * Checks the default chain against real files, environment variables and helper scripts, without a
 * registry. Most of it is a table: each Case says which sources exist, and LookupTable lays them
 * out in a temp directory, resolves one target with a new Default, and compares the credential or
 * error text and the standard error output. Separate tests cover edits between lookups,
 * directories in the place of files, and the Anonymous and Fixed keychains. The environment and
 * the captured standard error belong to the whole process, so these tests must not run side by
 * side in threads.
 */
#include "cli/config/keychain/keychain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/config/config.h"
#include "cli/config/testing/fixtures.h"
#include "pkg/distribution/reference/reference.h"

namespace keychain {
namespace {

using config::testing::B64;
using config::testing::ScopedEnv;
using config::testing::TempDir;
using namespace std::chrono_literals;

// Helper stand-ins that answer only for the addresses they know.
void WriteHelpers(const TempDir& root) {
  // Two of the addresses are bare hosts and one is a full repository name. The host
  // miss.example.com on its own is unknown here, so an answer for miss.example.com/ai/m proves
  // that the full name was asked.
  root.Script("bin/vornik-credential-store",
              "addr=$(cat)\ncase \"$addr\" in\n"
              "  other.example.com|shared.example.com|miss.example.com/ai/m)\n"
              "    printf '{\"ServerURL\":\"%s\",\"Username\":\"from-store\",\"Secret\":\"s-store\"}' \"$addr\";;\n"
              "  *) echo 'credentials not found in native keychain'; exit 1;;\nesac\n");
  // Leaves out ServerURL, so the case using it also shows that an answer without that key is
  // accepted.
  root.Script("bin/vornik-credential-special",
              "addr=$(cat)\ncase \"$addr\" in\n"
              "  special.example.com) echo '{\"Username\":\"from-special\",\"Secret\":\"s-special\"}';;\n"
              "  *) echo 'credentials not found in native keychain'; exit 1;;\nesac\n");
  // Answers any address, with a ServerURL that matches none of the targets. The user name
  // "<token>" makes the secret an identity token, so it must come back in identity_token with
  // username and password empty.
  root.Script("bin/vornik-credential-tok",
              "cat >/dev/null\necho '{\"ServerURL\":\"https://wrong.example.com\",\"Username\":\"<token>\","
              "\"Secret\":\"id-tok\"}'\n");
  // A plain miss: the not-found text on standard output together with a failing exit status.
  root.Script("bin/vornik-credential-none", "echo 'credentials not found in native keychain'\nexit 1\n");
  // Writes different text to each stream, so the case can tell that standard output is quoted in
  // the error while standard error is passed through.
  root.Script("bin/vornik-credential-broken", "echo 'helper exploded' >&2\necho 'something bad'\nexit 2\n");
  // Sleeps far beyond the one-second bound that LookupTable sets, so only the kill can end it in
  // time.
  root.Script("bin/vornik-credential-hang", "sleep 30\n");
}

// One row of the lookup table. An optional left unset means that the file is not written or, for
// env, that the variable is unset, so a row names only what matters to it.
struct Case {
  const char* name = "";
  std::optional<std::string> home = std::nullopt;  // home/.vornik/config.json
  std::optional<std::string> vc = std::nullopt;    // vc/config.json
  // Kept apart from vc so that a row can point the variable at a directory that has no
  // config.json.
  bool set_vornik_config = false;                  // VORNIK_CONFIG=vc
  std::optional<std::string> raf = std::nullopt;   // REGISTRY_AUTH_FILE's file
  std::optional<std::string> xdg = std::nullopt;   // XDG_RUNTIME_DIR/containers/auth.json
  std::optional<std::string> env = std::nullopt;   // VORNIK_AUTH_CONFIG
  std::string target = "";
  // Left out, it is an empty Credential, so a row without want or want_error expects anonymous
  // access.
  Credential want = {};
  // The word HOME in it stands for the case's home directory, which is not known while the table
  // is built.
  std::string want_error = "";   // non-empty: the lookup fails with this text
  // Compared even when empty, so a row that leaves it out also requires that nothing was printed.
  std::string want_stderr = "";  // non-empty: this text is on standard error
};

// Key and record go into the JSON without escaping, so the key must hold no quotes and the record
// must already be valid JSON.
std::string Auths(const std::string& key, const std::string& record) {
  return "{\"auths\":{\"" + key + "\":" + record + "}}";
}
// The argument is the whole "user:password" text; the rows that need a malformed value without a
// colon build their record by hand.
std::string AuthRecord(const std::string& user_pass) { return "{\"auth\":\"" + B64(user_pass) + "\"}"; }

// Sets no auth and no tokens, as a resolved user and password are expected to come back alone.
Credential UP(std::string u, std::string p) { return Credential{std::move(u), std::move(p), "", "", ""}; }

// The order rows follow the branches of Default::Resolve. With a home file and a VORNIK_CONFIG
// directory lacking config.json, the home file makes found true, but the variable's directory is
// the one loaded, so the result is anonymous. Take the home file away and found stays false, so
// REGISTRY_AUTH_FILE is used instead. A file that is found but has no matching entry ends the
// search: the XDG file is not tried after it.
std::vector<Case> Cases() {
  const std::string host = "registry.example.com";
  // A valid home entry for the other sources to compete with. When VORNIK_AUTH_CONFIG cannot be
  // used, a message is printed and this entry answers, whereas a failing helper or a malformed
  // file fails the lookup. The rows that expect printed text use the bare host as target, so
  // Resolve asks for one key and the message cannot appear a second time for another.
  const std::string alice = Auths(host, AuthRecord("alice:pw-home"));
  return {
      // Lookup order.
      {.name = "no files at all: anonymous", .target = host + "/ai/m"},
      {.name = "home file", .home = alice, .target = host + "/ai/m", .want = UP("alice", "pw-home")},
      {.name = "VORNIK_CONFIG file without a home file",
       .vc = Auths(host, AuthRecord("vic:pw-vc")), .set_vornik_config = true, .target = host,
       .want = UP("vic", "pw-vc")},
      {.name = "VORNIK_CONFIG wins over the home file",
       .home = alice, .vc = Auths(host, AuthRecord("vic:pw-vc")), .set_vornik_config = true, .target = host,
       .want = UP("vic", "pw-vc")},
      {.name = "VORNIK_CONFIG without config.json while the home file exists: nothing",
       .home = alice, .set_vornik_config = true, .target = host},
      {.name = "VORNIK_CONFIG without config.json and no home file falls through to REGISTRY_AUTH_FILE",
       .set_vornik_config = true, .raf = Auths(host, AuthRecord("rafe:pw-raf")), .target = host,
       .want = UP("rafe", "pw-raf")},
      {.name = "REGISTRY_AUTH_FILE", .raf = Auths(host, AuthRecord("rafe:pw-raf")), .target = host,
       .want = UP("rafe", "pw-raf")},
      {.name = "home file beats REGISTRY_AUTH_FILE", .home = alice, .raf = Auths(host, AuthRecord("rafe:pw-raf")),
       .target = host, .want = UP("alice", "pw-home")},
      {.name = "REGISTRY_AUTH_FILE beats XDG", .raf = Auths(host, AuthRecord("rafe:pw-raf")),
       .xdg = Auths(host, AuthRecord("xena:pw-xdg")), .target = host, .want = UP("rafe", "pw-raf")},
      {.name = "XDG containers/auth.json", .xdg = Auths(host, AuthRecord("xena:pw-xdg")), .target = host,
       .want = UP("xena", "pw-xdg")},
      {.name = "a found file without an entry: anonymous", .home = Auths("other.example.com", AuthRecord("o:p")),
       .xdg = Auths(host, AuthRecord("xena:pw-xdg")), .target = host},
      // Key forms.
      {.name = "https URL key with a path found for its host",
       .home = Auths("https://registry.example.com/v1/", AuthRecord("url:pw")), .target = host + "/ai/m",
       .want = UP("url", "pw")},
      {.name = "host:port key found for host:port",
       .home = Auths("registry.example.com:5000", AuthRecord("port:pw")), .target = "registry.example.com:5000/ai/m",
       .want = UP("port", "pw")},
      {.name = "host:port key not found for the bare host",
       .home = Auths("registry.example.com:5000", AuthRecord("port:pw")), .target = host + "/ai/m"},
      {.name = "https URL key with a port found for host:port",
       .home = Auths("https://registry.example.com:5000/v2/", AuthRecord("port:pw")),
       .target = "registry.example.com:5000", .want = UP("port", "pw")},
      {.name = "full repository name before the host",
       .home = "{\"auths\":{\"registry.example.com/team/m\":" + AuthRecord("team:pw-team") +
               ",\"registry.example.com\":" + AuthRecord("all:pw-all") + "}}",
       .target = host + "/team/m", .want = UP("team", "pw-team")},
      {.name = "host entry for another repository",
       .home = "{\"auths\":{\"registry.example.com/team/m\":" + AuthRecord("team:pw-team") +
               ",\"registry.example.com\":" + AuthRecord("all:pw-all") + "}}",
       .target = host + "/other/m", .want = UP("all", "pw-all")},
      {.name = "default registry under its legacy index key", .home = Auths(DefaultAuthKey(), AuthRecord("hub:pw")),
       .target = std::string(reference::kDefaultRegistry) + "/library/m", .want = UP("hub", "pw")},
      // Records.
      {.name = "username and password without auth",
       .home = Auths(host, "{\"username\":\"plain\",\"password\":\"pw\"}"), .target = host, .want = UP("plain", "pw")},
      {.name = "NUL characters trimmed from the password", .home = Auths(host, AuthRecord(std::string("nul:pw\0\0", 9))),
       .target = host, .want = UP("nul", "pw")},
      {.name = "identity and registry tokens",
       .home = Auths(host, "{\"identitytoken\":\"idt\",\"registrytoken\":\"rgt\"}"), .target = host,
       .want = Credential{"", "", "", "idt", "rgt"}},
      {.name = "an e-mail address alone is anonymous", .home = Auths(host, "{\"email\":\"a@example.com\"}"),
       .target = host},
      {.name = "an e-mail-only record under the full name gives way to the host's",
       .home = "{\"auths\":{\"registry.example.com/ai/m\":{\"email\":\"a@example.com\"},\"registry.example.com\":" +
               AuthRecord("alice:pw-home") + "}}",
       .target = host + "/ai/m", .want = UP("alice", "pw-home")},
      {.name = "auth without a colon fails the lookup", .home = Auths(host, "{\"auth\":\"" + B64("nocolon") + "\"}"),
       .target = host, .want_error = "parsing config file (HOME/.vornik/config.json): Invalid auth configuration file"},
      {.name = "bad JSON fails the lookup", .home = "{\"auths\":", .target = host,
       .want_error = "parsing config file (HOME/.vornik/config.json): unexpected EOF"},
      // Helpers.
      {.name = "credsStore helper", .home = "{\"credsStore\":\"store\"}", .target = "other.example.com/ai/m",
       .want = UP("from-store", "s-store")},
      {.name = "credHelpers over credsStore for its host",
       .home = "{\"credsStore\":\"store\",\"credHelpers\":{\"special.example.com\":\"special\"}}",
       .target = "special.example.com/ai/m", .want = UP("from-special", "s-special")},
      {.name = "credsStore for the hosts credHelpers lacks",
       .home = "{\"credsStore\":\"store\",\"credHelpers\":{\"special.example.com\":\"special\"}}",
       .target = "shared.example.com/ai/m", .want = UP("from-store", "s-store")},
      {.name = "helper asked for the full name first",
       .home = "{\"credsStore\":\"store\"}", .target = "miss.example.com/ai/m", .want = UP("from-store", "s-store")},
      {.name = "helper miss drops the file's user and password, keeps the registry token",
       .home = "{\"credsStore\":\"none\",\"auths\":{\"miss.example.com\":{\"auth\":\"" + B64("fileuser:filepw") +
               "\",\"email\":\"m@example.com\",\"registrytoken\":\"rt\"}}}",
       .target = "miss.example.com", .want = Credential{"", "", "", "", "rt"}},
      {.name = "helper miss with only an e-mail left is anonymous",
       .home = "{\"credsStore\":\"none\",\"auths\":{\"miss.example.com\":{\"auth\":\"" + B64("fileuser:filepw") +
               "\",\"email\":\"m@example.com\"}}}",
       .target = "miss.example.com"},
      {.name = "identity token from a helper with a wrong ServerURL", .home = "{\"credsStore\":\"tok\"}",
       .target = host, .want = Credential{"", "", "", "id-tok", ""}},
      {.name = "failing helper fails the lookup", .home = "{\"credsStore\":\"broken\"}", .target = host,
       .want_error = "error getting credentials - err: exit status 2, out: `something bad`",
       .want_stderr = "helper exploded\n"},
      {.name = "missing helper fails the lookup", .home = "{\"credsStore\":\"absent\"}", .target = host,
       .want_error = "error getting credentials - err: exec: \"vornik-credential-absent\": executable file not "
                     "found in $PATH, out: ``"},
      {.name = "hung helper is killed at the bound", .home = "{\"credsStore\":\"hang\"}", .target = host,
       .want_error = "error getting credentials - err: \"vornik-credential-hang\" did not finish within 1s and was "
                     "killed, out: ``"},
      // VORNIK_AUTH_CONFIG.
      {.name = "VORNIK_AUTH_CONFIG wins over the file", .home = alice,
       .env = Auths(host, AuthRecord("envy:pw-env")), .target = host, .want = UP("envy", "pw-env")},
      {.name = "VORNIK_AUTH_CONFIG keys match exactly; the file answers the rest", .home = alice,
       .env = Auths("https://registry.example.com/v1/", AuthRecord("envy:pw-env")), .target = host,
       .want = UP("alice", "pw-home")},
      {.name = "VORNIK_AUTH_CONFIG in front of a helper", .home = "{\"credsStore\":\"broken\"}",
       .env = Auths(host, AuthRecord("envy:pw-env")), .target = host, .want = UP("envy", "pw-env")},
      {.name = "VORNIK_AUTH_CONFIG alone, without any file, is not read", .env = Auths(host, AuthRecord("envy:pw")),
       .target = host},
      {.name = "VORNIK_AUTH_CONFIG with two objects", .home = alice,
       .env = Auths(host, AuthRecord("envy:pw")) + " {}", .target = host, .want = UP("alice", "pw-home"),
       .want_stderr = "Failed to create credential store from VORNIK_AUTH_CONFIG:  VORNIK_AUTH_CONFIG does not "
                      "support more than one JSON object\n"},
      {.name = "VORNIK_AUTH_CONFIG with a closing brace after it is fine", .home = alice,
       .env = Auths(host, AuthRecord("envy:pw")) + " }", .target = host, .want = UP("envy", "pw")},
      {.name = "VORNIK_AUTH_CONFIG with an extra key beside auth", .home = alice,
       .env = Auths(host, "{\"auth\":\"" + B64("envy:pw") + "\",\"extra\":\"x\"}"), .target = host,
       .want = UP("alice", "pw-home"),
       .want_stderr = "Failed to create credential store from VORNIK_AUTH_CONFIG:  json: unknown field \"extra\"\n"},
      {.name = "VORNIK_AUTH_CONFIG entry without auth", .home = alice, .env = Auths(host, "{}"), .target = host,
       .want = UP("alice", "pw-home"),
       .want_stderr = "Failed to create credential store from VORNIK_AUTH_CONFIG:  VORNIK_AUTH_CONFIG environment "
                      "variable is missing key `auth` for registry.example.com\n"},
      {.name = "VORNIK_AUTH_CONFIG with a bad auth", .home = alice,
       .env = Auths(host, "{\"auth\":\"" + B64("envy") + "\"}"), .target = host, .want = UP("alice", "pw-home"),
       .want_stderr = "Failed to create credential store from VORNIK_AUTH_CONFIG:  Invalid auth configuration file\n"},
  };
}

// Runs every row in order. A failed ASSERT leaves the whole test, so the rows after it are not
// run, while a failed EXPECT lets them continue; the trace names the row in either case.
TEST(DefaultKeychainTest, LookupTable) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so that no file of an earlier row can answer for this one.
    TempDir root;
    WriteHelpers(root);
    std::string home = root.path() + "/home";
    std::filesystem::create_directories(home);
    // Created even when the row has no vc file, so that VORNIK_CONFIG can name a directory that
    // exists but is empty.
    std::filesystem::create_directories(root.path() + "/vc");
    if (c.home) root.Write("home/.vornik/config.json", *c.home);
    if (c.vc) root.Write("vc/config.json", *c.vc);
    if (c.raf) root.Write("raf.json", *c.raf);
    if (c.xdg) root.Write("xdg/containers/auth.json", *c.xdg);
    ScopedEnv e1("HOME", home);
    ScopedEnv e2("VORNIK_CONFIG", c.set_vornik_config ? std::optional(root.path() + "/vc") : std::nullopt);
    // This variable and the next are set in every row, whether or not their files were written; a
    // path to a missing file must let the chain go on.
    ScopedEnv e3("REGISTRY_AUTH_FILE", root.path() + "/raf.json");
    ScopedEnv e4("XDG_RUNTIME_DIR", root.path() + "/xdg");
    ScopedEnv e5("VORNIK_AUTH_CONFIG", c.env);
    // The row's own helpers are found first, and the system directories provide the cat and sleep
    // that the scripts call.
    ScopedEnv e6("PATH", root.path() + "/bin:/usr/bin:/bin");

    // The short bound keeps the hanging helper from holding up the test and is the "1s" in that
    // row's error text. The directory function takes its answer from the environment, so it
    // follows the HOME set for this row.
    Default chain(DefaultOptions{.helper_timeout = 1s, .config_dir = [] { return config::DirFromEnvironment(); }});
    ::testing::internal::CaptureStderr();
    auto got = chain.Resolve(c.target);
    // Ends the capture before any ASSERT can return, so that later output is not swallowed.
    std::string err = ::testing::internal::GetCapturedStderr();

    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      std::string want = c.want_error;
      // Replaces only the first HOME, 4 characters long: "HOME/.vornik/config.json" becomes the
      // path under this row's temp directory. Error texts without the word stay as they are.
      if (auto at = want.find("HOME"); at != std::string::npos) want.replace(at, 4, home);
      EXPECT_EQ(got.error().Message(), want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      // The fields are compared one by one, so a failure shows which of them differs.
      EXPECT_EQ(got->username, c.want.username);
      EXPECT_EQ(got->password, c.want.password);
      EXPECT_EQ(got->identity_token, c.want.identity_token);
      EXPECT_EQ(got->registry_token, c.want.registry_token);
      // An auth value from a file has already been split into username and password by this point,
      // so it must be empty here even in the rows built with AuthRecord.
      EXPECT_EQ(got->auth, "");
      EXPECT_EQ(got->Anonymous(), c.want.Anonymous());
    }
    // Stands outside both branches because a failed lookup may print as well, as the broken helper
    // does.
    EXPECT_EQ(err, c.want_stderr);
  }
}

// One Default object serves all three lookups, so anything it kept from an earlier one would show
// up as an old answer.
TEST(DefaultKeychainTest, EditsTakeEffectOnTheNextLookup) {
  TempDir root;
  ScopedEnv e1("HOME", root.path());
  ScopedEnv e2("VORNIK_CONFIG", std::nullopt);
  ScopedEnv e3("REGISTRY_AUTH_FILE", std::nullopt);
  ScopedEnv e4("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv e5("VORNIK_AUTH_CONFIG", std::nullopt);
  Default chain(DefaultOptions{.config_dir = [] { return config::DirFromEnvironment(); }});
  // Starts without any file, so the next lookup also proves that a missing file is not remembered.
  EXPECT_TRUE(chain.Resolve("r.example.com").value().Anonymous());
  root.Write(".vornik/config.json", Auths("r.example.com", AuthRecord("u:one")));
  EXPECT_EQ(chain.Resolve("r.example.com").value().password, "one");
  // The new password is as long as the old one, so the file's size does not give the edit away.
  root.Write(".vornik/config.json", Auths("r.example.com", AuthRecord("u:two")));
  EXPECT_EQ(chain.Resolve("r.example.com").value().password, "two");
}

// A directory can be opened for reading on POSIX systems and fails only when it is read. A check
// for mere existence would therefore stop the lookup with an error here instead of moving on to
// the next source.
TEST(DefaultKeychainTest, ADirectoryIsNoFile) {
  TempDir root;
  // Creates config.json itself as a directory, and the line after it does the same for the file
  // that REGISTRY_AUTH_FILE names.
  std::filesystem::create_directories(root.path() + "/.vornik/config.json");
  std::filesystem::create_directories(root.path() + "/raf.json");
  root.Write("xdg/containers/auth.json", Auths("r.example.com", AuthRecord("x:pw")));
  ScopedEnv e1("HOME", root.path());
  ScopedEnv e2("VORNIK_CONFIG", std::nullopt);
  ScopedEnv e3("REGISTRY_AUTH_FILE", root.path() + "/raf.json");
  ScopedEnv e4("XDG_RUNTIME_DIR", root.path() + "/xdg");
  ScopedEnv e5("VORNIK_AUTH_CONFIG", std::nullopt);
  Default chain(DefaultOptions{.config_dir = [] { return config::DirFromEnvironment(); }});
  // The name "x" exists only in the XDG file, so getting it shows that both directories were
  // passed over.
  EXPECT_EQ(chain.Resolve("r.example.com").value().username, "x");
}

// Covers the two keychains that need no environment, and with them the rule that the full name
// comes before the host.
TEST(KeychainTest, AnonymousAndFixed) {
  EXPECT_TRUE(Anonymous()->Resolve("r.example.com/a/b").value().Anonymous());
  // Two entries overlap on purpose: "r.example.com/team/m" matches its own entry, while
  // "r.example.com/other" has none and falls back to "r.example.com".
  Fixed fixed({{"r.example.com", UP("host", "h")}, {"r.example.com/team/m", UP("repo", "r")}});
  EXPECT_EQ(fixed.Resolve("r.example.com/team/m").value().username, "repo");
  EXPECT_EQ(fixed.Resolve("r.example.com/other").value().username, "host");
  EXPECT_EQ(fixed.Resolve("r.example.com").value().username, "host");
  // The repository part equals that of a known entry but the host differs, so neither search may
  // match.
  EXPECT_TRUE(fixed.Resolve("q.example.com/team/m").value().Anonymous());
}

}  // namespace
}  // namespace keychain
