/*
 * Runs the credential-helper client against small shell scripts, so that real processes, exit
 * statuses, pipes and time bounds are exercised. The fixture writes the scripts into a temporary
 * directory at the head of PATH, and a test picks one by the end of its name through Helper. Most
 * tests then check what Get or List makes of the script's output and exit status. The remaining
 * ones cover the recognition of protocol messages and the environment handed to a child process.
 */
#include "cli/config/helpers/client/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cli/config/helpers/credentials/credentials.h"
#include "cli/config/testing/fixtures.h"
#include "pkg/io/io.h"

namespace config::helpers::client {
namespace {

using config::testing::ScopedEnv;
using config::testing::TempDir;
using testutil::ReadFile;
using namespace std::chrono_literals;

// Helper stand-ins on a PATH of their own.
class HelperTest : public ::testing::Test {
 protected:
  // The system directories stay on PATH because the scripts call cat and sleep; the scripts' own
  // directory comes first.
  HelperTest() : path_("PATH", bin_.path() + ":/usr/bin:/bin") {
    // This script prints back the address it read, so the ServerURL seen by the test shows that
    // the input arrived.
    bin_.Script("vornik-credential-token",
                "addr=$(cat)\nprintf '{\"ServerURL\":\"%s\",\"Username\":\"<token>\",\"Secret\":\"id-token-1\"}' "
                "\"$addr\"\n");
    bin_.Script("vornik-credential-user", "cat >/dev/null\necho '{\"username\":\"alice\",\"SECRET\":\"pw\"}'\n");
    bin_.Script("vornik-credential-notfound", "echo 'credentials not found in native keychain'\nexit 1\n");
    bin_.Script("vornik-credential-nouser", "echo 'helper says why' >&2\necho 'no credentials username'\nexit 1\n");
    // The spaces around the text show that the output is trimmed before it is quoted in an error.
    bin_.Script("vornik-credential-fails", "echo '  something broke  '\nexit 3\n");
    bin_.Script("vornik-credential-elsewhere",
                "echo '{\"ServerURL\":\"https://elsewhere.example.com\",\"Username\":\"bob\",\"Secret\":\"s\"}'\n");
    bin_.Script("vornik-credential-empty", "exit 0\n");
    bin_.Script("vornik-credential-truncated", "echo '{\"Username\":\"u\",\"Secret\":\"hunter2'\n");
    bin_.Script("vornik-credential-badtype", "echo '{\"Username\":\"u\",\"Secret\":[\"hunter2\"]}'\n");
    bin_.Script("vornik-credential-hang", "sleep 30\n");
    bin_.Script("vornik-credential-answerhang",
                "cat >/dev/null\necho '{\"Username\":\"u\",\"Secret\":\"hunter2\"}'\nsleep 30\n");
    // The shell exits with 0 at once, but the background sleep keeps its output open for 3
    // seconds. That outlasts the wait after exit, which is the smaller of the run's bound and 1
    // second.
    bin_.Script("vornik-credential-answerlinger",
                "cat >/dev/null\necho '{\"Username\":\"u\",\"Secret\":\"hunter2\"}'\nsleep 3 &\nexit 0\n");
    bin_.Script("vornik-credential-lister", "cat >/dev/null\necho '{\"a.example.com\":\"u1\",\"b.example.com\":\"u2\"}'\n");
    record_ = bin_.path() + "/record";
    // printf repeats its format for each argument, so the recorded text shows how many there were:
    // "get|" means exactly one.
    bin_.Script("vornik-credential-record",
                "printf '%s|' \"$@\" > " + record_ + ".args\ncat > " + record_ +
                    ".stdin\necho 'credentials not found in native keychain'\nexit 1\n");
  }

  // The bound is 1 second instead of the client's default of 30, which keeps the tests of hanging
  // helpers short.
  ProgramFunc Helper(const std::string& name, std::chrono::milliseconds timeout = 1s) {
    return NewShellProgramFunc("vornik-credential-" + name, timeout);
  }

  // The order matters: path_ is initialised from bin_.path(), so bin_ must be declared first. It
  // also means path_ is destroyed before the directory object it points into.
  TempDir bin_;
  ScopedEnv path_;
  std::string record_;
};

TEST_F(HelperTest, SendsGetAndTheAddressAsTheWholeInput) {
  auto r = Get(Helper("record"), "registry.example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadFile(record_ + ".args"), "get|");
  // The address is sent without a line end, so a helper that reads a whole line meets the end of
  // input instead.
  EXPECT_EQ(ReadFile(record_ + ".stdin"), "registry.example.com");
}

TEST_F(HelperTest, TokenAnswer) {
  auto r = Get(Helper("token"), "registry.example.com");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ServerURL, "registry.example.com");
  EXPECT_EQ(r->Username, "<token>");
  EXPECT_EQ(r->Secret, "id-token-1");
}

TEST_F(HelperTest, KeysMatchRegardlessOfCase) {
  auto r = Get(Helper("user"), "registry.example.com");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Username, "alice");
  EXPECT_EQ(r->Secret, "pw");
  // The script prints no ServerURL, so the address that Get filled in beforehand remains.
  EXPECT_EQ(r->ServerURL, "registry.example.com");
}

// The script's echo adds a line end, so the match depends on trimming. Its exit status of 1 is
// needed too, as the text is looked at only when the run failed.
TEST_F(HelperTest, NotFoundWithLineEndIsTheNotFoundError) {
  auto r = Get(Helper("notfound"), "registry.example.com");
  ASSERT_FALSE(r);
  EXPECT_TRUE(credentials::IsErrCredentialsNotFound(r.error()));
  EXPECT_TRUE(errors::Is(r.error(), credentials::NotFound));
  EXPECT_FALSE(errors::Is(r.error(), credentials::InvalidParameter));
}

// The recognised message takes the place of "exit status 1" as the cause, and wrapping keeps that
// cause findable by identity and by kind. The child writes to the test's own standard error, which
// is why the capture sees its line.
TEST_F(HelperTest, ProtocolMessageIsBothValuesAndStderrPassesThrough) {
  ::testing::internal::CaptureStderr();
  auto r = Get(Helper("nouser"), "registry.example.com");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error getting credentials - err: no credentials username, out: `no credentials username`");
  EXPECT_TRUE(credentials::IsErrCredentialsMissingUsername(r.error()));
  EXPECT_TRUE(errors::Is(r.error(), credentials::InvalidParameter));
  EXPECT_EQ(err, "helper says why\n");
}

// This output names no protocol error, so the run's own error becomes the cause.
TEST_F(HelperTest, FailureCarriesExitStatusAndTrimmedOutput) {
  auto r = Get(Helper("fails"), "registry.example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error getting credentials - err: exit status 3, out: `something broke`");
}

// The client passes the helper's address on unchanged; it is the native store that puts the
// requested address in its place.
TEST_F(HelperTest, WrongServerURLIsKeptByTheClient) {
  auto r = Get(Helper("elsewhere"), "registry.example.com");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ServerURL, "https://elsewhere.example.com");
  EXPECT_EQ(r->Username, "bob");
}

// An exit status of 0 sends even empty output to the JSON parser, so it ends in an end-of-input
// error and not in empty credentials.
TEST_F(HelperTest, EmptyOutputIsEndOfInput) {
  auto r = Get(Helper("empty"), "registry.example.com");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), io::ErrEOF));
}

// One answer is cut inside the secret's string, the other holds the secret in an array. Both exit
// with 0 and so fail in decoding, where a message may name the key but not quote the value.
TEST_F(HelperTest, DecodeErrorsNeverQuoteTheSecret) {
  for (const char* name : {"truncated", "badtype"}) {
    auto r = Get(Helper(name), "registry.example.com");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos) << r.error().Message();
  }
  auto r = Get(Helper("badtype"), "registry.example.com");
  EXPECT_NE(r.error().Message().find("Secret"), std::string::npos) << r.error().Message();
}

// A program that cannot be started takes the same path as a failed run: the start error is the
// cause and the quoted output is empty.
TEST_F(HelperTest, MissingProgram) {
  auto r = Get(Helper("absent"), "registry.example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "error getting credentials - err: exec: \"vornik-credential-absent\": executable file not found in "
            "$PATH, out: ``");
  EXPECT_TRUE(errors::Is(r.error(), process::ErrNotFound));
}

TEST_F(HelperTest, HungHelperIsKilledAtTheBound) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = Get(Helper("hang", 1s), "registry.example.com");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "error getting credentials - err: \"vornik-credential-hang\" did not finish within 1s and was killed, "
            "out: ``");
  // The lower limit shows that the helper was given its full second. The upper one lies well under
  // the script's 30 second sleep, so only the kill can have ended the run in time.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

// A run that did not end cleanly may have printed its answer already: the
// failure never quotes that output.
TEST_F(HelperTest, UncleanRunsNeverQuoteTheAnswer) {
  // The first helper is still running at the bound and is killed. The second has already exited
  // with 0, and its run fails only because a child still holds the output. Both have printed
  // "hunter2" by then, and the empty quotes show that the output was dropped.
  struct Case {
    const char* helper;
    std::string want;
  } cases[] = {
      {"answerhang",
       "error getting credentials - err: \"vornik-credential-answerhang\" did not finish within 1s and was killed, "
       "out: ``"},
      {"answerlinger", "error getting credentials - err: exec: WaitDelay expired before I/O complete, out: ``"},
  };
  for (const auto& c : cases) {
    auto r = Get(Helper(c.helper, 1s), "registry.example.com");
    ASSERT_FALSE(r) << c.helper;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(HelperTest, List) {
  auto r = List(Helper("lister"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{"a.example.com", "u1"}, {"b.example.com", "u2"}}));
  auto f = List(Helper("fails"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "error listing credentials - err: exit status 3, out: `something broke`");
}

// After trimming, the whole message must match; the shorter "no credentials" is not enough and
// gives an empty error.
TEST(IsValidCredsMessageTest, Table) {
  EXPECT_TRUE(errors::Is(isValidCredsMessage(" no credentials server URL\n"), credentials::errCredentialsMissingServerURL));
  EXPECT_TRUE(errors::Is(isValidCredsMessage("no credentials username"), credentials::errCredentialsMissingUsername));
  EXPECT_FALSE(isValidCredsMessage("no credentials"));
  EXPECT_FALSE(isValidCredsMessage(""));
}

// Passing extra variables makes the child's environment an explicit list, which must still include
// what the service has. The echo prints one variable of each kind, and cat then copies the input,
// which has no line end: "service 1", a line end, "in".
TEST(ShellTest, ExtraEnvironmentIsAddedToTheServicesOwn) {
  ScopedEnv mine("ORV_SHELL_TEST", "service");
  std::map<std::string, std::string> extra{{"EXTRA_ONE", "1"}};
  auto sh = createProgramCmdRedirectErr("sh", {"-c", "echo $ORV_SHELL_TEST $EXTRA_ONE; cat"}, &extra);
  sh->Input("in");
  auto out = sh->Output();
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.out, "service 1\nin");
}

}  // namespace
}  // namespace config::helpers::client
