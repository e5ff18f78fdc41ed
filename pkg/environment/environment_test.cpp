/*
 * Tests the detection rules at two levels. The table calls detect directly with made-up paths and
 * variable values, and one test calls Get from several threads in this process. Because Get keeps
 * its answer for the life of a process, the remaining tests start the probe program through
 * RunProbe, once per combination of name and variable, and compare the two numbers it prints.
 */
#include "pkg/environment/environment.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

extern char** environ;

namespace environment {
namespace {

namespace fs = std::filesystem;

TEST(Environment, DetectRules) {
  const std::optional<std::string> none;
  const std::optional<std::string> start = "/srv/start";
  struct Case {
    std::optional<std::string> exe;
    std::optional<std::string> dir;
    std::string env;
    Environment want;
  } cases[] = {
      {"/Applications/Vornik.app/Contents/Resources/com.vornik.backend", start, "cloud", EnvironmentDesktop},
      {"/opt/com.vornik.backend", none, "", EnvironmentDesktop},
      {"./com.vornik.backend", start, "tarvo", EnvironmentDesktop},
      {"bin/../com.vornik.backend", start, "", EnvironmentDesktop},
      {"/opt/com.vornik.backend/", start, "", EnvironmentDesktop},
      // Relative, but the start directory is unknown: the name test is skipped.
      {"com.vornik.backend", none, "cloud", EnvironmentCloud},
      {"com.vornik.backend/..", start, "", EnvironmentUnknown},
      {"/opt/com.vornik.backend.old", start, "cloud", EnvironmentCloud},
      {"/opt/Com.vornik.backend", start, "tarvo", EnvironmentTarvo},
      {"/com.vornik.backend/orvane", start, "", EnvironmentUnknown},
      {none, start, "cloud", EnvironmentCloud},
      {"", start, "tarvo", EnvironmentTarvo},
      {"/usr/bin/orvane", start, "Cloud", EnvironmentUnknown},
      {"/usr/bin/orvane", start, "TARVO", EnvironmentUnknown},
      {"/usr/bin/orvane", start, " cloud", EnvironmentUnknown},
      {"/usr/bin/orvane", start, "cloud\n", EnvironmentUnknown},
      {"/usr/bin/orvane", start, "desktop", EnvironmentUnknown},
      {"/usr/bin/orvane", start, "", EnvironmentUnknown},
  };
  // The path com.vornik.backend/.. normalises to /srv/start/, whose last named element is start,
  // so it is not the backend. The variable must match byte for byte, hence Unknown for Cloud, a
  // leading space or a trailing newline.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::detect(c.exe, c.dir, c.env), c.want) << c.exe.value_or("<none>") << " env=" << c.env;
  }
}

TEST(Environment, GetIsComputedOnceAndSticks) {
  std::vector<Environment> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of the presized vector, so no lock is needed.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = Get(); });
  for (auto& t : threads) t.join();
  for (auto k : seen) EXPECT_EQ(k, seen[0]);
  const char* old = std::getenv("ORVANE_ENVIRONMENT");
  // Copied now, because setenv may invalidate the pointer that getenv gave.
  std::string saved = old ? old : "";
  // The new value names an environment other than the one detected: tarvo after Cloud, cloud after
  // anything else.
  setenv("ORVANE_ENVIRONMENT", seen[0] == EnvironmentCloud ? "tarvo" : "cloud", 1);
  EXPECT_EQ(Get(), seen[0]);
  if (old) {
    setenv("ORVANE_ENVIRONMENT", saved.c_str(), 1);
  } else {
    unsetenv("ORVANE_ENVIRONMENT");
  }
}

// Runs program in dir with ORVANE_ENVIRONMENT set to env (unset when null)
// and returns what it printed.
std::string RunProbe(const std::string& program, const fs::path& dir, const char* env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("ORVANE_ENVIRONMENT=")) continue;
    vars.emplace_back(*e);
  }
  if (env) vars.push_back(std::string("ORVANE_ENVIRONMENT=") + env);
  std::vector<char*> envp;
  // These pointers lead into the strings of vars, so vars must be complete before this loop and
  // must outlive the execve.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};

  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(prog.c_str(), argv, envp.data());
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end of file after the child exits.
  close(fds[1]);
  std::string out;
  char buf[256];
  // Drained before waitpid, so a child with more output than the pipe holds cannot block forever.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The raw wait status is printed: a failed execve exits with 127, which shows as "exit 32512".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(status);
  return out;
}

class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    backend_ = dir_ / "com.vornik.backend";
    fs::copy_file(ENVIRONMENT_PROBE, backend_);
    fs::permissions(backend_, fs::perms::owner_all);
  }
  testutil::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  fs::path backend_;
};

TEST_F(ProbeTest, BackendNameWinsOverTheVariable) {
  for (const char* env : {"cloud", "tarvo", "Cloud", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(RunProbe(backend_.string(), dir_, env), "1 1\n") << (env ? env : "<unset>");
  }
  // Started by a relative path from its own directory.
  EXPECT_EQ(RunProbe("./com.vornik.backend", dir_, "cloud"), "1 1\n");
}

TEST_F(ProbeTest, OtherNamesFollowTheVariableAndKeepTheFirstAnswer) {
  // The probe sets the variable to tarvo between its two calls, so "3 3" and "0 0" show that the
  // first answer was kept; a second detection would print 2.
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {"cloud", "3 3\n"},
      {"tarvo", "2 2\n"},
      {"Cloud", "0 0\n"},
      {"", "0 0\n"},
      {nullptr, "0 0\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunProbe(ENVIRONMENT_PROBE, dir_, c.env), c.want) << (c.env ? c.env : "<unset>");
  }
  fs::path renamed = dir_ / "com.vornik.backend2";
  fs::copy_file(backend_, renamed);
  EXPECT_EQ(RunProbe(renamed.string(), dir_, "cloud"), "3 3\n");
}

}  // namespace
}  // namespace environment
