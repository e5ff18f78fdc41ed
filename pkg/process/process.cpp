/*
 * Starts child processes with posix_spawn, moves their streams through pipes and collects their
 * exit. Start wires the descriptors, spawns, then launches a thread for each captured output or
 * fixed input and, with a wait delay, one more that escalates to SIGKILL; a context callback sends
 * the cancel signal. Wait sees the exit, reaps the child, lets the I/O threads finish or stops
 * them, and picks the one error to report. They all share a State whose mutex covers both
 * signalling and reaping, so no signal goes to a pid already reaped.
 */
#include "pkg/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/strfmt/strfmt.h"

extern char** environ;

namespace process {

const errors::Error ErrNotFound = errors::New("executable file not found in $PATH");
const errors::Error ErrDot = errors::New("cannot run executable found relative to current directory");
const errors::Error ErrWaitDelay = errors::New("exec: WaitDelay expired before I/O complete");

namespace {

const errors::Error kAlreadyStarted = errors::New("exec: already started");
const errors::Error kNotStarted = errors::New("exec: not started");
const errors::Error kAlreadyWaited = errors::New("exec: Wait was already called");
const errors::Error kFinished = errors::New("os: process already finished");

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

// Checks that path names an executable regular file.
int FindExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Directories usually carry execute bits too, so the access check below would accept them.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // AT_EACCESS checks with the effective user and group, the ones exec uses. Where the call is not
  // supported or not permitted, the mode bits decide instead, and any execute bit is enough.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int err = errno;
  if (err != ENOSYS && err != EPERM) return err;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The parent's end of the child's stdin pipe.
class PipeWriter final : public io::WriteCloser {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter() override { (void)Close(); }
  errors::Result<size_t> Write(std::string_view data) override {
    // Held for the whole write, so Close cannot release the descriptor, and the system cannot
    // reuse its number, while a write is under way. A write to a full pipe blocks here until the
    // child reads.
    std::lock_guard lk(mu_);
    if (fd_ < 0) return errors::Fail(io::ErrClosed);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(io::FromErrno("write |1", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  errors::Status Close() override {
    std::lock_guard lk(mu_);
    if (fd_ < 0) return errors::Fail(io::ErrClosed);
    CloseFd(fd_);
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

std::string LookPathError::Message() const { return "exec: " + strfmt::Quote(name) + ": " + cause.Message(); }

errors::Result<std::string> LookPath(std::string_view program) {
  std::string file(program);
  if (file.find('/') != std::string::npos) {
    int err = FindExecutable(file);
    if (err == 0) return file;
    return errors::Fail(errors::Make<LookPathError>(file, io::FromErrno("stat " + file, err)));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view list = path_env ? path_env : "";
  size_t start = 0;
  // "<=" lets a trailing empty entry count: "/bin:" has size 5, gives "/bin", then start is 5 and
  // gives "", read as ".". An unset PATH is likewise one empty entry, so only the working
  // directory is searched.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string dir(list.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) dir = ".";
    // An empty name would make the candidate the directory itself; skipping it ends in
    // ErrNotFound.
    if (file.empty()) continue;
    std::string candidate = dir + "/" + file;
    if (FindExecutable(candidate) == 0) {
      // The first hit decides: a match under a relative entry fails at once, even if a later
      // absolute directory also holds the program.
      if (candidate[0] != '/') return errors::Fail(errors::Make<LookPathError>(file, ErrDot));
      return candidate;
    }
  }
  return errors::Fail(errors::Make<LookPathError>(file, ErrNotFound));
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

std::string ExitError::Message() const {
  if (signal != 0) return "signal: " + SignalName(signal) + (core_dumped ? " (core dumped)" : "");
  return "exit status " + std::to_string(exit_status);
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Shared by the Cmd and its threads, each of which holds a shared_ptr. mu may be taken while
// out_mu is held, as ReadLoop does when a writer fails, so out_mu must never be taken under mu.
struct Cmd::State {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool group = false;
  bool started = false;
  bool waited = false;
  bool exited = false;  // set (under mu) before the child is reaped
  bool cancelled = false;
  int cancel_signal = SIGKILL;
  std::chrono::milliseconds wait_delay{0};
  ctx::Clock::time_point cancel_time;

  // Closing wake_w tells the I/O threads to stop.
  int wake_r = -1;
  int wake_w = -1;
  int io_left = 0;
  std::vector<std::thread> io_threads;
  std::thread killer;
  ctx::Registration reg;

  std::mutex out_mu;  // one writer call at a time
  errors::Error io_err;
  std::unique_ptr<PipeWriter> stdin_pipe;

  // A negative pid makes kill address a whole process group. The child leads its own group, so
  // group id and pid are equal: pid 4711 becomes -4711.
  pid_t Target() const { return group ? -pid : pid; }

  void SetIoError(errors::Error e) {
    std::lock_guard lk(mu);
    // The first error is kept; later ones are often only its consequences.
    if (!io_err) io_err = std::move(e);
  }
  void IoDone() {
    std::lock_guard lk(mu);
    --io_left;
    // Wait and KillLoop sleep on the same cv with different conditions, so waking just one could
    // wake the wrong one.
    cv.notify_all();
  }

  // Copies one output pipe to its writers until the end or a wake-up.
  void ReadLoop(int fd, std::vector<io::Writer*> writers) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        SetIoError(io::FromErrno("poll", errno));
        break;
      }
      // Checked before the data, so a grandchild that keeps writing cannot hold the loop. Closing
      // wake_w shows up as a hang-up on wake_r rather than as readable data, hence the test for
      // any event.
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        SetIoError(io::FromErrno("read", errno));
        break;
      }
      if (n == 0) break;
      // Held while one chunk goes to all writers, so a writer listed for both stdout and stderr
      // gets whole chunks and no concurrent calls.
      std::lock_guard lk(out_mu);
      for (auto& w : writers) {
        if (!w) continue;
        auto res = w->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (!res) {
          SetIoError(res.error());
          // Only this writer is dropped. Reading goes on even with no writer left, because
          // otherwise the child would block on a full pipe.
          w = nullptr;
        }
      }
    }
    ::close(fd);
    IoDone();
  }

  // Feeds a fixed text to the child's stdin, then closes it. A child that
  // stops reading early is no error.
  void FeedLoop(int fd, std::string data) {
    size_t done = 0;
    while (done < data.size()) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_r, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      // Start makes this descriptor non-blocking: a blocking write larger than the free pipe space
      // would sleep here and miss the wake-up. Partial writes advance done and the loop polls
      // again.
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno != EPIPE) SetIoError(io::FromErrno("write |0", errno));
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    IoDone();
  }

  // SIGKILL once the wait delay has passed after the cancel signal.
  void KillLoop() {
    std::unique_lock lk(mu);
    // Sleeps until there is something to do, so a child that ends without a cancel lets the thread
    // return at once.
    cv.wait(lk, [&] { return exited || cancelled; });
    if (exited) return;
    // wait_until returns with mu held again, so the child cannot be reaped between the check of
    // exited and the kill.
    if (!cv.wait_until(lk, cancel_time + wait_delay, [&] { return exited; })) ::kill(Target(), SIGKILL);
  }
};

Cmd::Cmd(std::string program, std::vector<std::string> args)
    : program(std::move(program)), args(std::move(args)), s_(std::make_shared<State>()) {}

// A grandchild may still hold the pipes after the kill, so a zero delay, which would make Wait
// block without limit, becomes one second. The lock is released before Wait, which takes it again.
Cmd::~Cmd() {
  bool running;
  {
    std::lock_guard lk(s_->mu);
    running = s_->started && !s_->waited;
    if (running && !s_->exited) ::kill(s_->Target(), SIGKILL);
    // A grandchild holding the pipes must not hang the destructor.
    if (s_->wait_delay.count() == 0) s_->wait_delay = std::chrono::seconds(1);
  }
  if (running) (void)Wait();
}

// Stays -1 until Start succeeds. The number is kept after Wait, when the system may already have
// given it to another process.
pid_t Cmd::Pid() const { return s_->pid; }

bool Cmd::Cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

// The State owns the writer, so the pointer is valid as long as the Cmd. Wait closes it without
// destroying it, and a later write gets ErrClosed.
io::WriteCloser* Cmd::Stdin() { return s_->stdin_pipe.get(); }

errors::Status Cmd::Signal(int sig) {
  // The lock spans the check and the kill, so Wait cannot reap the child in between.
  std::lock_guard lk(s_->mu);
  if (!s_->started) return errors::Fail(kNotStarted);
  if (s_->exited) return errors::Fail(kFinished);
  if (::kill(s_->Target(), sig) != 0) return errors::Fail(io::FromErrno("kill", errno));
  return {};
}

errors::Status Cmd::Start(const ctx::Context& c) {
  State& s = *s_;
  // started is never reset, so one Cmd runs at most one child. A Start that fails leaves it false.
  if (s.started) return errors::Fail(kAlreadyStarted);
  if (c.Done()) return errors::Fail(c.Err());
  IgnoreSigpipeOnce();

  std::string path = program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return errors::Fail(found.error());
    path = *found;
  }
  // Checked up front so that a bad directory gets its own error; a failure inside posix_spawn
  // would be reported against the program path.
  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errors::Fail(io::FromErrno("chdir " + dir, errno));
    if (!S_ISDIR(st.st_mode)) return errors::Fail(io::FromErrno("chdir " + dir, ENOTDIR));
  }

  // Every descriptor opened here, and whose child end is closed on every path.
  std::vector<int> child_ends;
  int parent_in = -1, parent_out = -1, parent_err = -1, null_fd = -1;
  // Closes what only the child needs, on failure and after a successful spawn alike. CloseFd
  // resets each number to -1, so a second pass does no harm.
  auto cleanup = [&] {
    for (int& fd : child_ends) CloseFd(fd);
    CloseFd(null_fd);
  };
  auto fail_all = [&](errors::Error e) -> errors::Status {
    cleanup();
    CloseFd(parent_in);
    CloseFd(parent_out);
    CloseFd(parent_err);
    CloseFd(s.wake_r);
    CloseFd(s.wake_w);
    return errors::Fail(std::move(e));
  };
  // Opened at most once and shared by every stream that needs it.
  auto open_null = [&]() -> int {
    if (null_fd < 0) null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return null_fd;
  };

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return errors::Fail(io::FromErrno("pipe", errno));
  s.wake_r = wake[0];
  s.wake_w = wake[1];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct FaGuard {
    posix_spawn_file_actions_t* fa;
    ~FaGuard() { posix_spawn_file_actions_destroy(fa); }
  } fa_guard{&fa};

  // stdin
  if (stdin_pipe || stdin_data) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail_all(io::FromErrno("pipe", errno));
    child_ends.push_back(p[0]);
    parent_in = p[1];
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  } else if (!stdin_inherit) {
    if (open_null() < 0) return fail_all(io::FromErrno("open /dev/null", errno));
    posix_spawn_file_actions_adddup2(&fa, null_fd, 0);
  }
  // stdout and stderr
  auto wire_output = [&](const std::vector<io::Writer*>& writers, bool inherit, int target,
                         int& parent_end) -> errors::Status {
    if (!writers.empty()) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return errors::Fail(io::FromErrno("pipe", errno));
      child_ends.push_back(p[1]);
      parent_end = p[0];
      posix_spawn_file_actions_adddup2(&fa, p[1], target);
    } else if (!inherit) {
      if (open_null() < 0) return errors::Fail(io::FromErrno("open /dev/null", errno));
      posix_spawn_file_actions_adddup2(&fa, null_fd, target);
    }
    return {};
  };
  if (auto st = wire_output(stdout_writers, stdout_inherit, 1, parent_out); !st) return fail_all(st.error());
  if (auto st = wire_output(stderr_writers, stderr_inherit, 2, parent_err); !st) return fail_all(st.error());
  // File actions run in the order they were added. The dup2 calls must come first, since this
  // closes the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The system does not allow the disposition of SIGKILL and SIGSTOP to be changed. SIGPIPE
  // matters most here, because an ignored signal would stay ignored across exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which Target relies on.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env_list = env ? *env : Environ();
  // These arrays only point into arg0, args and env_list, which must stay alive and unchanged
  // until posix_spawn returns. Both need a closing null pointer.
  std::vector<char*> argv_p, env_p;
  std::string arg0 = argv0.empty() ? program : argv0;
  argv_p.push_back(arg0.data());
  for (auto& a : args) argv_p.push_back(a.data());
  argv_p.push_back(nullptr);
  for (auto& e : env_list) env_p.push_back(e.data());
  env_p.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv_p.data(), env_p.data());
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return fail_all(io::FromErrno("fork/exec " + path, rc));
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // readers would never see the end of the output.
  cleanup();

  {
    std::lock_guard lk(s.mu);
    s.pid = pid;
    s.group = new_process_group;
    s.started = true;
    s.cancel_signal = cancel_signal;
    s.wait_delay = wait_delay;
  }

  if (parent_in >= 0) {
    if (stdin_pipe) {
      s.stdin_pipe = std::make_unique<PipeWriter>(parent_in);
    } else {
      ::fcntl(parent_in, F_SETFL, ::fcntl(parent_in, F_GETFL) | O_NONBLOCK);
      s.io_left++;
      s.io_threads.emplace_back([st = s_, fd = parent_in, data = *stdin_data]() mutable {
        st->FeedLoop(fd, std::move(data));
      });
    }
  }
  if (parent_out >= 0) {
    s.io_left++;
    s.io_threads.emplace_back([st = s_, fd = parent_out, w = stdout_writers] { st->ReadLoop(fd, w); });
  }
  if (parent_err >= 0) {
    s.io_left++;
    s.io_threads.emplace_back([st = s_, fd = parent_err, w = stderr_writers] { st->ReadLoop(fd, w); });
  }
  // Without a wait delay a cancel sends only cancel_signal, and nothing follows if the child
  // ignores it.
  if (wait_delay.count() > 0) s.killer = std::thread([st = s_] { st->KillLoop(); });

  // The weak reference keeps a long-lived context from holding the State. Registration comes after
  // pid and group are set, because the callback needs both for Target, and outside mu, because the
  // callback locks it.
  std::weak_ptr<State> weak = s_;
  s.reg = c.OnDone([weak] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lk(st->mu);
    if (st->exited || st->cancelled) return;
    st->cancelled = true;
    st->cancel_time = ctx::Clock::now();
    ::kill(st->Target(), st->cancel_signal);
    st->cv.notify_all();
  });
  return {};
}

errors::Status Cmd::Wait() {
  State& s = *s_;
  {
    std::lock_guard lk(s.mu);
    if (!s.started) return errors::Fail(kNotStarted);
    if (s.waited) return errors::Fail(kAlreadyWaited);
    // Claimed under the lock, so of two concurrent callers just one goes on to reap.
    s.waited = true;
  }
  // Wait without reaping first, so a cancel signal racing with the exit
  // can never reach a recycled pid.
  errors::Error wait_err;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    wait_err = io::FromErrno("wait", errno);
    break;
  }
  int status = 0;
  // The moment Wait noticed the exit, so a late call to Wait still gives the output its full
  // delay.
  ctx::Clock::time_point exit_time = ctx::Clock::now();
  {
    // Setting exited and reaping happen in one hold of mu. Whoever wants to send a signal sees
    // either an unreaped child or exited.
    std::lock_guard lk(s.mu);
    s.exited = true;
    if (!wait_err) {
      while (::waitpid(s.pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        wait_err = io::FromErrno("wait", errno);
        break;
      }
    }
    s.cv.notify_all();
  }
  s.reg.Reset();
  // Joined with mu released, since KillLoop needs it to wake up and see exited.
  if (s.killer.joinable()) s.killer.join();
  // Comes only after the exit, so a child that reads to the end of its input needs the caller to
  // close Stdin first.
  if (s.stdin_pipe) (void)s.stdin_pipe->Close();

  bool io_timed_out = false;
  {
    std::unique_lock lk(s.mu);
    if (s.wait_delay.count() > 0) {
      auto deadline = exit_time + s.wait_delay;
      // After a cancel the delay counts from the cancel if that is earlier. With a delay of 2 s, a
      // cancel at 10 s and an exit at 11 s, the deadline is 12 s, not 13 s.
      if (s.cancelled && s.cancel_time + s.wait_delay < deadline) deadline = s.cancel_time + s.wait_delay;
      io_timed_out = !s.cv.wait_until(lk, deadline, [&] { return s.io_left == 0; });
    } else {
      s.cv.wait(lk, [&] { return s.io_left == 0; });
    }
  }
  // Stops the I/O threads still running after a timeout. wake_r must stay open until all are
  // joined, because they poll it.
  CloseFd(s.wake_w);
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  CloseFd(s.wake_r);

  // From here the order sets which error wins: a failed wait, then the child's exit status or
  // signal, then the timeout, then a stream error. A child that exits with 3 while a writer failed
  // reports "exit status 3".
  if (wait_err) return errors::Fail(wait_err);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    auto e = std::make_shared<ExitError>();
    e->exit_status = WEXITSTATUS(status);
    return errors::Fail(errors::Error(e));
  }
  if (WIFSIGNALED(status)) {
    auto e = std::make_shared<ExitError>();
    e->signal = WTERMSIG(status);
    e->core_dumped = WCOREDUMP(status);
    return errors::Fail(errors::Error(e));
  }
  if (io_timed_out) return errors::Fail(ErrWaitDelay);
  std::lock_guard lk(s.mu);
  if (s.io_err) return errors::Fail(s.io_err);
  return {};
}

errors::Status Cmd::Run(const ctx::Context& c) {
  if (auto st = Start(c); !st) return st;
  return Wait();
}

}  // namespace process
