/*
 * Runs real child processes through Cmd and checks what comes back: captured output, exit status,
 * signals, cancellation and the handling of pipes. The LookPath tests resolve program names
 * against a temporary PATH. A typical test fills in the fields of a Cmd, calls Run, or Start and
 * then Wait, and compares the status and the collected output only after the child has ended. The
 * children are ordinary system tools such as sh, sleep and head, and some tests rely on short real
 * delays. Environment and current directory belong to the whole test program, so tests that change
 * them put them back.
 */
#include "pkg/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "pkg/context/wait.h"
#include "tests/support/testutil.h"

namespace process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::ScopedEnv;
using testutil::TempDir;

// A writer that refuses every write.
class FailingWriter final : public io::Writer {
 public:
  errors::Result<size_t> Write(std::string_view) override { return errors::Fail(errors::New("disk full")); }
};

TEST(ProcessTest, CapturesStdoutAndStderrSeparately) {
  io::StringWriter out, err;
  // The stderr line sits between two stdout lines, so a mix-up of the streams would show in either
  // string.
  Cmd cmd("sh", {"-c", "echo out; echo err >&2; echo more"});
  cmd.stdout_writers = {&out};
  cmd.stderr_writers = {&err};
  ASSERT_TRUE(cmd.Run()) << "run failed";
  EXPECT_EQ(out.str(), "out\nmore\n");
  EXPECT_EQ(err.str(), "err\n");
}

TEST(ProcessTest, TeeCopiesEveryByteToEveryWriter) {
  io::StringWriter a, b;
  // 3 MiB crosses many pipe buffers and reads.
  Cmd cmd("sh", {"-c", "head -c 3145728 /dev/urandom"});
  cmd.stdout_writers = {&a, &b};
  ASSERT_TRUE(cmd.Run());
  // Two copies cut short at the same point would still be equal, so the size is checked as well.
  EXPECT_EQ(a.str().size(), 3145728u);
  EXPECT_EQ(a.str(), b.str());
}

TEST(ProcessTest, FailingWriterIsReportedAndOthersStillGetOutput) {
  io::StringWriter good;
  FailingWriter bad;
  Cmd cmd("sh", {"-c", "echo one; echo two"});
  // The failing writer comes first: giving up at the first write error would leave the second one
  // empty.
  cmd.stdout_writers = {&bad, &good};
  auto st = cmd.Run();
  ASSERT_FALSE(st);
  // The shell itself exits with 0, so the error can only come from the writer.
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(good.str(), "one\ntwo\n");
}

TEST(ProcessTest, StdinDataIsFedAndClosed) {
  io::StringWriter out;
  Cmd cmd("cat");
  cmd.stdin_data = "hello\nworld";
  cmd.stdout_writers = {&out};
  // cat ends only at end of file, so Run returning at all shows that stdin was closed after the
  // data.
  ASSERT_TRUE(cmd.Run());
  EXPECT_EQ(out.str(), "hello\nworld");
}

TEST(ProcessTest, ChildThatStopsReadingStdinIsNoErrorAndNoSigpipe) {
  io::StringWriter out;
  Cmd cmd("head", {"-c", "3"});
  // 8 MiB is far more than a pipe holds, so head exits after three bytes while data is still being
  // fed. The broken pipe that follows must not become the error of Run.
  cmd.stdin_data = std::string(8 << 20, 'x');
  cmd.stdout_writers = {&out};
  ASSERT_TRUE(cmd.Run());
  EXPECT_EQ(out.str(), "xxx");
}

TEST(ProcessTest, WritingToAGoneChildFailsWithEpipeInsteadOfKillingUs) {
  Cmd cmd("true");
  cmd.stdin_pipe = true;
  ASSERT_TRUE(cmd.Start());
  ASSERT_NE(cmd.Stdin(), nullptr);
  // Let the child exit, then write more than a pipe buffer holds.
  std::this_thread::sleep_for(200ms);
  // With the default action of SIGPIPE this write would end the test program; it has to return
  // EPIPE instead.
  auto w = cmd.Stdin()->Write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(io::ErrnoOf(w.error()), EPIPE);
  // The failed write was reported to its caller. The child exited with 0, so Wait succeeds.
  EXPECT_TRUE(cmd.Wait());
}

TEST(ProcessTest, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  io::StringWriter out;
  Cmd cmd("sh", {"-c", "echo \"$FOO|$HOME|$(pwd)\""});
  // A set env replaces the inherited one, so $HOME expands to nothing and leaves the empty field
  // between the two bars.
  cmd.env = std::vector<std::string>{"FOO=bar baz"};
  cmd.dir = dir.path();
  cmd.stdout_writers = {&out};
  ASSERT_TRUE(cmd.Run());
  // The temporary directory may be reached through a symbolic link, so the expected path is
  // resolved first.
  EXPECT_EQ(out.str(), "bar baz||" + fs::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, InheritsTheServiceEnvironmentByDefault) {
  ScopedEnv e("ORV_PROCESS_TEST_VAR", "inherited");
  io::StringWriter out;
  Cmd cmd("sh", {"-c", "echo $ORV_PROCESS_TEST_VAR"});
  cmd.stdout_writers = {&out};
  ASSERT_TRUE(cmd.Run());
  EXPECT_EQ(out.str(), "inherited\n");
}

TEST(ProcessTest, MissingWorkingDirectoryFailsAtStart) {
  Cmd cmd("true");
  cmd.dir = "/nonexistent/dir";
  auto st = cmd.Start();
  ASSERT_FALSE(st);
  // The failure comes from Start itself and names the directory, so the caller doesn't have to
  // wait for a child to learn of it.
  EXPECT_EQ(st.error().Message(), "chdir /nonexistent/dir: No such file or directory");
}

TEST(ProcessTest, ArgumentsReachTheChildUnsplitAndUnexpanded) {
  io::StringWriter out;
  // printf repeats its format for each argument, so each one gets its own brackets. If "a b" were
  // split, the output would begin with "[a][b]".
  Cmd cmd("printf", {"[%s]", "a b", "$HOME", "*", "; rm -rf /"});
  cmd.stdout_writers = {&out};
  ASSERT_TRUE(cmd.Run());
  EXPECT_EQ(out.str(), "[a b][$HOME][*][; rm -rf /]");
}

TEST(ProcessTest, DescriptorsOfTheServiceAreNotInherited) {
  // Descriptors opened without close-on-exec, as other code might.
  int plain = ::open("/dev/null", O_RDONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Rules out a failed open (-1) and a number from 0 to 2, which the child has open in any case.
  ASSERT_GE(plain, 3);
  io::StringWriter out;
  // The shell lists its own descriptors (ls is its child).
  Cmd cmd("sh", {"-c", "ls /proc/$$/fd"});
  cmd.stdout_writers = {&out};
  // The status is only stored here, because a failed assertion returns at once and would leave the
  // three descriptors open.
  auto st = cmd.Run();
  ::close(plain);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(st);
  EXPECT_EQ(out.str(), "0\n1\n2\n");
}

TEST(ProcessTest, ExitStatusIsAnExitError) {
  Cmd cmd("sh", {"-c", "exit 3"});
  auto st = cmd.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  const ExitError* e = errors::As<ExitError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->exit_status, 3);
  // A normal exit leaves the signal at 0, which tells it apart from death by signal.
  EXPECT_EQ(e->signal, 0);
}

TEST(ProcessTest, DeathBySignalIsReported) {
  struct Case {
    const char* sig;
    const char* text;
  } cases[] = {{"KILL", "signal: killed"}, {"TERM", "signal: terminated"}, {"INT", "signal: interrupt"}};
  for (const auto& c : cases) {
    // $$ is the shell's own pid, so the direct child is killed by the signal instead of exiting
    // with a status.
    Cmd cmd("sh", {"-c", std::string("kill -") + c.sig + " $$"});
    auto st = cmd.Run();
    ASSERT_FALSE(st) << c.sig;
    EXPECT_EQ(st.error().Message(), c.text);
  }
}

TEST(ProcessTest, CancelSendsTheConfiguredSignal) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  Cmd cmd("sleep", {"30"});
  cmd.cancel_signal = SIGTERM;
  ASSERT_TRUE(cmd.Start(c));
  cancel();
  auto st = cmd.Wait();
  ASSERT_FALSE(st);
  // The status names the signal that ended the child, not the cancellation; Cancelled tells that
  // the signal came from the context.
  EXPECT_EQ(st.error().Message(), "signal: terminated");
  EXPECT_TRUE(cmd.Cancelled());
}

TEST(ProcessTest, ChildIsCancellableWhenTheStartingThreadBlocksSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A blocked signal mask passes through fork and exec. Unless it is reset for the child, sleep
  // would never see SIGINT and would run its full 30 seconds.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 100ms);
  Cmd cmd("sleep", {"30"});
  cmd.cancel_signal = SIGINT;
  auto st = cmd.Start(c);
  // Restored before the first assertion, which could return and leave this thread with both
  // signals blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st);
  auto w = cmd.Wait();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "signal: interrupt");
}

TEST(ProcessTest, GracePeriodEndsInSigkillForAChildIgnoringTheSignal) {
  TempDir dir;
  // The shell creates this file after its trap is in place. Cancelling earlier could kill it with
  // SIGTERM and miss the grace period.
  std::string ready = dir.path() + "/ready";
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  io::StringWriter out;
  // The ignored disposition survives exec, so sleep ignores SIGTERM too.
  Cmd cmd("sh", {"-c", "trap '' TERM; touch " + ready + "; exec sleep 30"});
  cmd.cancel_signal = SIGTERM;
  cmd.wait_delay = 300ms;
  cmd.stdout_writers = {&out};
  ASSERT_TRUE(cmd.Start(c));
  while (!fs::exists(ready)) std::this_thread::sleep_for(5ms);
  // Taken before cancel, so the measured time covers the whole grace period.
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  // Still running after the signal, dead after the grace period.
  std::this_thread::sleep_for(100ms);
  // Signal 0 delivers nothing and only checks that the process exists. At 100 ms the child is well
  // inside its 300 ms.
  EXPECT_TRUE(cmd.Signal(0)) << "child gone before the grace period";
  auto st = cmd.Wait();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(cmd.Cancelled());
}

TEST(ProcessTest, ProcessGroupSignalReachesTheScriptsChildren) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 200ms);
  io::StringWriter out;
  // sleep is a child of the shell and holds the output pipe open.
  Cmd cmd("sh", {"-c", "sleep 30; echo late"});
  // The signal then goes to sleep as well as to the shell. If sleep survived, it would hold the
  // output pipe open for up to 30 seconds.
  cmd.new_process_group = true;
  cmd.stdout_writers = {&out};
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cmd.Start(c));
  auto st = cmd.Wait();
  ASSERT_FALSE(st);
  // With no cancel_signal set, the child is killed outright.
  EXPECT_EQ(st.error().Message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(out.str(), "");
}

TEST(ProcessTest, WaitDelayBoundsAPipeHeldByAGrandchild) {
  io::StringWriter out;
  // The shell exits at once; its background child keeps stdout open.
  Cmd cmd("sh", {"-c", "echo first; sleep 30 & exit 0"});
  // No context ends here, so the delay counts from the exit of the shell and limits the wait for
  // the end of its output.
  cmd.wait_delay = 300ms;
  cmd.stdout_writers = {&out};
  auto t0 = std::chrono::steady_clock::now();
  auto st = cmd.Run();
  ASSERT_FALSE(st);
  // The shell exited with 0, so the expired delay is the only thing to report. Output read before
  // it is kept.
  EXPECT_TRUE(errors::Is(st.error(), ErrWaitDelay));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(out.str(), "first\n");
}

TEST(ProcessTest, AlreadyEndedContextStartsNothing) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  Cmd cmd("true");
  auto st = cmd.Start(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrCanceled));
  // A pid of -1 shows that no process was created.
  EXPECT_EQ(cmd.Pid(), -1);
}

TEST(ProcessTest, WaitTwiceAndUnstarted) {
  Cmd never("true");
  EXPECT_EQ(never.Wait().error().Message(), "exec: not started");
  Cmd cmd("true");
  ASSERT_TRUE(cmd.Run());
  EXPECT_EQ(cmd.Wait().error().Message(), "exec: Wait was already called");
  // A Cmd serves for one run: after it, Start, Wait and Signal each refuse with their own message.
  EXPECT_EQ(cmd.Start().error().Message(), "exec: already started");
  // Once the child is reaped its pid may belong to another process, so nothing may be sent to it.
  EXPECT_EQ(cmd.Signal(SIGTERM).error().Message(), "os: process already finished");
}

TEST(ProcessTest, DestructorKillsAndReapsAnUnwaitedChild) {
  pid_t pid;
  {
    // The inner scope ends without a Wait, which leaves the cleanup to the destructor.
    Cmd cmd("sleep", {"30"});
    ASSERT_TRUE(cmd.Start());
    pid = cmd.Pid();
  }
  // Reaped: the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(LookPathTest, FindsProgramsOnATempPath) {
  TempDir bin, other;
  std::string tool = bin.Script("orv-tool", "echo from-tool\n");
  other.Script("orv-tool", "echo shadowed\n");
  bin.Script("orv-noexec", "echo x\n", 0644);
  other.Script("orv-noexec", "echo other\n");
  fs::create_directory(bin.path() + "/orv-dir");
  // Both directories hold the same names, and bin is searched first.
  ScopedEnv path("PATH", bin.path() + ":" + other.path() + ":/usr/bin:/bin");

  auto found = LookPath("orv-tool");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tool);
  // A file without the execute bit is skipped for a later one.
  auto noexec = LookPath("orv-noexec");
  ASSERT_TRUE(noexec);
  EXPECT_EQ(*noexec, other.path() + "/orv-noexec");
  // A directory of that name is not a program.
  EXPECT_FALSE(LookPath("orv-dir"));

  io::StringWriter out;
  Cmd cmd("orv-tool");
  cmd.stdout_writers = {&out};
  ASSERT_TRUE(cmd.Run());
  EXPECT_EQ(out.str(), "from-tool\n");
}

TEST(LookPathTest, MissingProgramFailsClearly) {
  TempDir bin;
  ScopedEnv path("PATH", bin.path());
  auto found = LookPath("orv-missing-program");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "exec: \"orv-missing-program\": executable file not found in $PATH");
  EXPECT_TRUE(errors::Is(found.error(), ErrNotFound));

  Cmd cmd("orv-missing-program");
  auto st = cmd.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNotFound));
}

TEST(LookPathTest, RelativePathEntriesAreRefused) {
  TempDir bin;
  bin.Script("orv-here", "echo here\n");
  // The empty entry before the first colon means the current directory, which is where orv-here
  // lies during the lookup.
  ScopedEnv path("PATH", ":/usr/bin:/bin");
  std::string cwd = fs::current_path().string();
  fs::current_path(bin.path());
  auto found = LookPath("orv-here");
  // Changed back before the assertions can return and before the temporary directory is removed.
  fs::current_path(cwd);
  ASSERT_FALSE(found);
  EXPECT_TRUE(errors::Is(found.error(), ErrDot));
}

TEST(LookPathTest, ExplicitPaths) {
  TempDir bin;
  std::string tool = bin.Script("t", "exit 0\n");
  EXPECT_EQ(LookPath(tool).value(), tool);
  auto missing = LookPath(bin.path() + "/none");
  ASSERT_FALSE(missing);
  // A name with a slash skips the search, so the error is that of the file and not "not found in
  // $PATH".
  EXPECT_EQ(missing.error().Message(),
            "exec: \"" + bin.path() + "/none\": stat " + bin.path() + "/none: No such file or directory");
  // A path is run as given, without a search.
  Cmd cmd(bin.path() + "/none");
  EXPECT_FALSE(cmd.Start());
}

TEST(ProcessTest, ScriptWithoutInterpreterLineFailsToStart) {
  TempDir bin;
  // The execute bit is set, so only exec itself can refuse the content. The literal is split
  // because E is a hex digit and would be read as part of the \x7f escape.
  std::string p = bin.Write("bad", "\x7f" "ELFjunk", 0755);
  Cmd cmd(p);
  auto st = cmd.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "fork/exec " + p + ": Exec format error");
}

}  // namespace
}  // namespace process
