// Helpers for the finder's tests: temporary trees, captured descriptors,
// writers into memory files and child processes.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tomefind/src/types.h"

// Declared at global scope on purpose: inside the namespace it would name a different variable. It
// hands the current environment, including changes made by ScopedEnv, to the child.
extern char** environ;

namespace tomefind::testing {

namespace fs = std::filesystem;

// Owns a directory and deletes it with everything inside. It cannot be copied, because two owners
// would both remove the same tree.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tomefind-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string and the final name
    // is read from tmpl afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // Using the error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& p, const std::string& content, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  // Closing first flushes the content and drops the write handle; Linux refuses to execute a file
  // that is still open for writing (ETXTBSY).
  f.close();
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
}

// Reads from the start and leaves the offset at the end of the file. Writers share that offset, so
// text written after a read is appended and does not overwrite what was there.
inline std::string readFd(int fd) {
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A Writer into an anonymous memory file.
class MemWriter {
 public:
  explicit MemWriter(std::size_t capacity = 1024)
      : fd_(::memfd_create("tomefind-writer", MFD_CLOEXEC)), buf_(capacity), writer_(fd_, buf_) {}
  ~MemWriter() { ::close(fd_); }
  Writer& writer() { return writer_; }
  // Shows only what has reached the file; bytes still in the writer's buffer are missing until
  // they are flushed.
  std::string contents() { return readFd(fd_); }

 private:
  // The order of these members matters: writer_ is built from fd_ and buf_, and members are
  // initialized in the order of declaration.
  int fd_;
  std::vector<char> buf_;
  Writer writer_;
};

// Sends a descriptor (1 or 2) into a memory file for the life of the object.
class CaptureFd {
 public:
  explicit CaptureFd(int fd)
      : target_(fd), saved_(::dup(fd)), mem_(::memfd_create("tomefind-capture", MFD_CLOEXEC)) {
    ::dup2(mem_, target_);
  }
  ~CaptureFd() {
    restore();
    ::close(mem_);
  }
  std::string contents() { return readFd(mem_); }
  void restore() {
    // saved_ becomes -1 after the first call, so the destructor can call this again after an
    // explicit restore without touching the descriptor twice.
    if (saved_ >= 0) {
      ::dup2(saved_, target_);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  int target_;
  int saved_;
  int mem_;
};

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copies the old value, since the pointer from getenv may no longer be valid once setenv or
    // unsetenv has run.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, not left behind as an empty string.
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
};

// Runs `argv` (argv[0] is the program path) and collects its output. With
// `closed_stdout` the child's standard output is a pipe whose reading end
// is already closed.
inline ProcessResult runProcess(const std::vector<std::string>& argv, bool closed_stdout = false) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on 1 and
  // 2 lose that flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (closed_stdout) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Gives the child an empty input, so it cannot wait for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Thrown only after the parent has closed its write ends. That closing matters on success too:
  // while the parent held one open, the reads below would never see the end of the output.
  if (rc != 0) throw std::runtime_error("posix_spawn failed");

  ProcessResult result;
  std::vector<pollfd> fds;
  if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
  char buf[65536];
  std::size_t open_count = fds.size();
  // Both pipes are drained together. Reading one to its end first could hang, with the child
  // blocked on the other once that pipe is full.
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      // poll ignores negative descriptors, so a finished pipe can keep its slot as -1. A hang-up
      // also sets revents, and the read that follows returns 0 and closes the pipe.
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == err_pipe[0] ? result.err : result.out).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p.fd);
        p.fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exactly one of the two fields is set for a finished child, so after a signal the status keeps
  // its default of -1.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Lines of a text, without their newlines (a last line without one included).
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // Treating the end of the text as a newline keeps an unfinished last line: "a\n\nb" gives "a",
    // "" and "b". A final newline adds no empty line, and an empty text gives no lines.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace tomefind::testing
