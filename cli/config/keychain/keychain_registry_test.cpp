// The default credential chain as the registry client uses it: a test
// registry in Basic mode over loopback, the configuration in a temp
// VORNIK_CONFIG under a temp HOME, and credential helpers as real scripts
// on a temp PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/config/testing/fixtures.h"
#include "pkg/distribution/registry/client.h"
#include "pkg/io/io.h"
#include "tests/registry/registry.h"

namespace keychain {
namespace {

using config::testing::B64;
using config::testing::ScopedEnv;
using config::testing::TempDir;
using testregistry::Route;

constexpr const char* kUser = "e2e-user";
constexpr const char* kPassword = "e2e-pass-7f3a";

// Every test gets its own registry, directories and environment. The Expect helpers each do one
// complete read, so a test only has to write a configuration and name the outcome.
class ChainAgainstRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    testregistry::Options o;
    o.auth = testregistry::Auth::kBasic;
    o.username = kUser;
    o.password = kPassword;
    auto r = testregistry::Registry::Start(o);
    ASSERT_TRUE(r) << r.error().Message();
    reg_ = std::move(*r);
    // The model has a single layer with known text; its manifest digest and that text are what a
    // successful read is compared with.
    pushed_ = reg_->PushModel("ai/tiny", "latest", {{std::string(types::kMediaTypeGGUF), "gguf weights"}});
    std::filesystem::create_directories(root_.path() + "/home");
    std::filesystem::create_directories(root_.path() + "/cfg");
    log_ = root_.path() + "/helper.log";
  }

  // The helper answers for the registry host only; it logs what it was asked.
  void WriteHelpers() {
    // The action comes as the first argument and the address on standard input. A request for the
    // full repository name gets the not-found text and exit status 1, which the chain takes as a
    // miss, so it goes on to ask for the host.
    root_.Script("bin/vornik-credential-e2e",
                 "addr=$(cat)\necho \"$1 $addr\" >> '" + log_ + "'\n"
                 "if [ \"$addr\" = '" + reg_->Host() + "' ]; then\n"
                 "  printf '{\"ServerURL\":\"%s\",\"Username\":\"" + std::string(kUser) + "\",\"Secret\":\"" +
                     kPassword + "\"}' \"$addr\"\n  exit 0\nfi\n"
                 "echo 'credentials not found in native keychain'\nexit 1\n");
    root_.Script("bin/vornik-credential-empty", "cat >/dev/null\necho 'credentials not found in native keychain'\nexit 1\n");
    root_.Script("bin/vornik-credential-broken", "cat >/dev/null\necho boom\nexit 3\n");
  }

  void WriteConfig(const std::string& json) { root_.Write("cfg/config.json", json); }

  // Returns a fragment without the outer braces, so that a test can put a credsStore key in front
  // of it.
  std::string AuthsWith(const std::string& password) const {
    return "\"auths\":{\"" + reg_->Host() + "\":{\"auth\":\"" + B64(std::string(kUser) + ":" + password) + "\"}}";
  }

  errors::Result<std::shared_ptr<types::ModelArtifact>> Read() {
    // A new client per read, as each lookup reads the files again anyway.
    registry::Client c = registry::NewClient();
    return c.Model(ctx::Context::Background(), reg_->Host() + "/ai/tiny:latest");
  }

  // If no helper ran, the log file does not exist and the list is empty.
  std::vector<std::string> HelperLog() const {
    std::ifstream f(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  void ExpectReadWorks() {
    reg_->ResetCounters();
    auto m = Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->ID().value(), pushed_.manifest_digest.String());
    auto layers = (*m)->Layers();
    // The size is asserted because the next step indexes the first layer.
    ASSERT_TRUE(layers && layers->size() == 1);
    auto body = (*layers)[0]->Compressed();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(io::ReadAll(**body).value(), "gguf weights");
    (void)(*body)->Close();
    const std::string want = "Basic " + B64(std::string(kUser) + ":" + kPassword);
    int checked = 0;
    for (const auto& s : reg_->Requests()) {
      // This is the base path of the registry API, which a client may probe before it sends
      // credentials, so its header is not checked.
      if (s.path == "/v2/") continue;
      EXPECT_EQ(s.authorization, want) << s.method << " " << s.path;
      ++checked;
    }
    // Without this the loop above would pass even if it had compared no request at all.
    EXPECT_GE(checked, 2) << "a manifest and a blob read";
  }

  void ExpectUnauthorized() {
    reg_->ResetCounters();
    auto m = Read();
    ASSERT_FALSE(m);
    EXPECT_TRUE(errors::Is(m.error(), registry::ErrUnauthorized)) << m.error().Message();
    // The error text may end up in logs or on a terminal, so it must not carry the password.
    EXPECT_EQ(m.error().Message().find(kPassword), std::string::npos);
    // The refusal has to come before any layer is fetched.
    EXPECT_EQ(reg_->Count(Route::kBlobGet), 0);
  }

  // Members are initialised in this order, and the variables below build their paths from root_,
  // so it must stay first. It is also destroyed after them, once the environment has been
  // restored.
  TempDir root_;
  ScopedEnv home_{"HOME", root_.path() + "/home"};
  ScopedEnv config_{"VORNIK_CONFIG", root_.path() + "/cfg"};
  ScopedEnv auth_config_{"VORNIK_AUTH_CONFIG", std::nullopt};
  ScopedEnv auth_file_{"REGISTRY_AUTH_FILE", std::nullopt};
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", std::nullopt};
  // The temp directory comes first so that the test's helpers are found there; the system
  // directories supply cat to the scripts.
  ScopedEnv path_{"PATH", root_.path() + "/bin:/usr/bin:/bin"};
  std::string log_;
  std::unique_ptr<testregistry::Registry> reg_;
  testregistry::Registry::Pushed pushed_;
};

// Neither directory holds a config.json and the other variables are unset, so the chain yields an
// empty Credential and no request may carry an Authorization header.
TEST_F(ChainAgainstRegistry, NoCredentialsAnywhereIsUnauthorized) {
  ExpectUnauthorized();
  for (const auto& s : reg_->Requests()) EXPECT_EQ(s.authorization, "") << s.path;
}

// The second configuration overwrites the first, so this also shows that a later read uses the
// edited file.
TEST_F(ChainAgainstRegistry, AuthsEntryOfTheFile) {
  WriteConfig("{" + AuthsWith(kPassword) + "}");
  ExpectReadWorks();
  // A wrong password in the file reaches the registry and is refused.
  WriteConfig("{" + AuthsWith("wrong") + "}");
  ExpectUnauthorized();
}

TEST_F(ChainAgainstRegistry, HelperNamedByCredsStore) {
  WriteHelpers();
  // The helper's answer replaces the file's wrong password for the host.
  WriteConfig("{\"credsStore\":\"e2e\"," + AuthsWith("wrong") + "}");
  ExpectReadWorks();
  auto log = HelperLog();
  // A lower bound is enough, as one read may look credentials up more than once; only the order of
  // the first two questions matters.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "get " + reg_->Host() + "/ai/tiny") << "the full name is asked first";
  EXPECT_EQ(log[1], "get " + reg_->Host());
}

// The password in the file is the right one, so the refusal can only come from the chain dropping
// it after the helper's miss.
TEST_F(ChainAgainstRegistry, HelperMissDropsTheFilesPassword) {
  WriteHelpers();
  WriteConfig("{\"credsStore\":\"empty\"," + AuthsWith(kPassword) + "}");
  ExpectUnauthorized();
}

// Exit status 3 with "boom" is not the not-found answer, so it counts as a failure. Neither the
// file's correct password nor an anonymous request may take its place.
TEST_F(ChainAgainstRegistry, FailingHelperStopsTheReadBeforeTheRegistry) {
  WriteHelpers();
  WriteConfig("{\"credsStore\":\"broken\"," + AuthsWith(kPassword) + "}");
  reg_->ResetCounters();
  auto m = Read();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("error getting credentials - err: exit status 3, out: `boom`"),
            std::string::npos)
      << m.error().Message();
  // Both kinds of manifest request are added up, since a client may start with either.
  EXPECT_EQ(reg_->Count(Route::kManifestGet) + reg_->Count(Route::kManifestHead), 0);
}

}  // namespace
}  // namespace keychain
