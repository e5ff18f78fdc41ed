/*
 * Checks how registry addresses are reduced to host names and how the file, memory and native
 * stores find, merge and refuse records. The stores read from a FakeFile whose records each test
 * sets directly, and helper answers come from a FakeProgram, so no file is read and no process is
 * started. The native store still goes through the real helper client, which means the canned
 * outputs are parsed and turned into errors as those of a real run would be.
 */
#include "cli/config/credentials/credentials.h"

#include <gtest/gtest.h>

#include "cli/config/memorystore/memorystore.h"

namespace config::credentials {
namespace {

// A URL loses its scheme, user info and path but keeps its letter case. An IPv6 host has brackets
// only when a port follows, and an empty port, as in "example.com:/v2/", counts as none. A URL
// without a host falls back to the text before the first slash, which leaves "https:".
TEST(ConvertToHostnameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"registry.example.com", "registry.example.com"},
      {"registry.example.com:5000", "registry.example.com:5000"},
      {"registry.example.com/v1/", "registry.example.com"},
      {"https://registry.example.com/v1/", "registry.example.com"},
      {"http://registry.example.com:5000/v2/x", "registry.example.com:5000"},
      {"https://user:pw@registry.example.com/x", "registry.example.com"},
      {"https://Registry.Example.COM", "Registry.Example.COM"},
      {"https://[::1]:5000/v2/", "[::1]:5000"},
      {"https://[::1]/v2/", "::1"},
      {"https://registry.example.com:/v2/", "registry.example.com"},
      {"https:///nohost", "https:"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertToHostname(c.in), c.want) << c.in;
}

// The file store keeps a reference to this object, so a test must declare it before the store and
// keep it alive as long.
class FakeFile final : public store {
 public:
  AuthConfigs auths;
  const AuthConfigs& GetAuthConfigs() const override { return auths; }
  std::string GetFilename() const override { return "fake"; }
};

// Only the user name is set; it serves as a label that shows which record answered.
types::AuthConfig Rec(std::string user) {
  types::AuthConfig a;
  a.Username = std::move(user);
  return a;
}

TEST(FileStoreTest, ExactKeyThenConvertedKey) {
  FakeFile f;
  f.auths = {{"https://r.example.com/v1/", Rec("url")}, {"r.example.com:5000", Rec("port")}, {"q.example.com", Rec("q")}};
  auto s = NewFileStore(f);
  EXPECT_EQ(s->Get("r.example.com")->Username, "url");
  EXPECT_EQ(s->Get("https://r.example.com/v1/")->Username, "url");
  EXPECT_EQ(s->Get("r.example.com:5000")->Username, "port");
  EXPECT_EQ(s->Get("q.example.com")->Username, "q");
  EXPECT_TRUE(s->Get("z.example.com")->Empty());
  EXPECT_EQ(s->GetAll()->size(), 3u);
}

// A miss in memory is handed to the fallback, so its own way of reporting a miss comes through:
// the file store gives an empty record. With no fallback, the same miss is an error.
TEST(MemoryStoreTest, ExactKeysThenFallback) {
  FakeFile f;
  f.auths = {{"r.example.com", Rec("file")}};
  auto mem = memorystore::New({memorystore::WithAuthConfig({{"https://q.example.com/v1/", Rec("mem")}}),
                               memorystore::WithFallbackStore(NewFileStore(f))});
  ASSERT_TRUE(mem);
  EXPECT_EQ((*mem)->Get("https://q.example.com/v1/")->Username, "mem");
  // No host-name conversion for memory records.
  EXPECT_TRUE((*mem)->Get("q.example.com")->Empty());
  EXPECT_EQ((*mem)->Get("r.example.com")->Username, "file");
  // One record from memory and one from the fallback.
  EXPECT_EQ((*mem)->GetAll()->size(), 2u);

  auto alone = memorystore::New({memorystore::WithAuthConfig({{"a", Rec("x")}})});
  ASSERT_TRUE(alone);
  auto miss = (*alone)->Get("b");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "value not found");
}

// A helper stand-in in memory: answers get with a fixed run result.
class FakeProgram final : public helpers::client::Program {
 public:
  explicit FakeProgram(helpers::client::ProgramOutput res) : res_(std::move(res)) {}
  // The input is dropped, so these tests do not show which address was sent; the client's own
  // tests do.
  void Input(std::string) override {}
  helpers::client::ProgramOutput Output() override { return res_; }

 private:
  helpers::client::ProgramOutput res_;
};

// The arguments are ignored, so any action gets the same answer. Each call makes a new program
// from copies of the output and error, as the client asks for a fresh program per run.
helpers::client::ProgramFunc Answer(std::string out, errors::Error err = {}) {
  return [out, err](std::vector<std::string>) -> std::unique_ptr<helpers::client::Program> {
    return std::make_unique<FakeProgram>(helpers::client::ProgramOutput{out, err});
  };
}

// The parameters are six strings in a row, so the compiler cannot catch two that are swapped:
// user, password, email, address, identity token, registry token.
types::AuthConfig Full(std::string user, std::string pw, std::string email, std::string addr, std::string idt,
                       std::string rt) {
  types::AuthConfig a;
  a.Username = std::move(user);
  a.Password = std::move(pw);
  a.Email = std::move(email);
  a.ServerAddress = std::move(addr);
  a.IdentityToken = std::move(idt);
  a.RegistryToken = std::move(rt);
  return a;
}

// Each field of the file's record is filled, so a user name, password or identity token that
// slipped through from the file would show in the comparison. Only the email and the registry
// token may survive, and on a miss the address is emptied too.
TEST(NativeStoreTest, HelperAnswerOverTheFileRecord) {
  FakeFile f;
  types::AuthConfig file_rec;
  file_rec.Username = "fileuser";
  file_rec.Password = "filepw";
  file_rec.Email = "m@example.com";
  file_rec.IdentityToken = "file-idt";
  file_rec.RegistryToken = "rt";
  file_rec.ServerAddress = "r.example.com";
  f.auths = {{"r.example.com", file_rec}};
  // The client looks for protocol messages only when the run failed; without this error the "not
  // found" text would be parsed as JSON.
  const errors::Error exit1 = errors::New("exit status 1");

  struct Case {
    const char* name;
    helpers::client::ProgramFunc helper;
    types::AuthConfig want;
  } cases[] = {
      {"miss: only the fields helpers do not keep remain",
       Answer("credentials not found in native keychain\n", exit1), Full("", "", "m@example.com", "", "", "rt")},
      {"user and secret, another ServerURL",
       Answer("{\"ServerURL\":\"https://elsewhere\",\"Username\":\"hu\",\"Secret\":\"hs\"}"),
       Full("hu", "hs", "m@example.com", "r.example.com", "", "rt")},
      {"identity token", Answer("{\"Username\":\"<token>\",\"Secret\":\"tok\"}"),
       Full("", "", "m@example.com", "r.example.com", "tok", "rt")},
  };
  for (const auto& c : cases) {
    auto got = NewNativeStore(f, c.helper)->Get("r.example.com");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Only "not found" counts as a miss; another failure makes Get fail. The text appears twice
  // because the output both names the cause and is quoted as the output.
  auto failed = NewNativeStore(f, Answer("no credentials username", exit1))->Get("r.example.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "error getting credentials - err: no credentials username, out: `no credentials username`");
}

// The two messages differ so that a test can tell which call failed.
class FailingStore final : public Store {
 public:
  errors::Result<types::AuthConfig> Get(std::string_view) override { return errors::Fail(errors::New("get broke")); }
  errors::Result<AuthConfigs> GetAll() override { return errors::Fail(errors::New("list broke")); }
};

TEST(MemoryStoreTest, FailingFallback) {
  auto mem = memorystore::New({memorystore::WithAuthConfig({{"a", Rec("mem")}}),
                               memorystore::WithFallbackStore(std::make_shared<FailingStore>())});
  ASSERT_TRUE(mem);
  // Get passes the fallback's error on; GetAll reports it and lists the rest.
  auto miss = (*mem)->Get("b");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "get broke");
  ::testing::internal::CaptureStderr();
  auto all = (*mem)->GetAll();
  // The comparison is exact, including the two spaces after the colon.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "memorystore:  list broke\n");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("a").Username, "mem");
}

// The error of an option comes out of New unchanged, and no store is made.
TEST(MemoryStoreTest, AnOptionErrorEndsNew) {
  auto bad = memorystore::New({[](memorystore::Config&) -> errors::Status { return errors::Fail(errors::New("bad option")); }});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad option");
}

}  // namespace
}  // namespace config::credentials
