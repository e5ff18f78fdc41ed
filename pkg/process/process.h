#pragma once
// Child processes: started without a shell from an argument vector, with the
// environment and working directory chosen here, standard streams wired to
// /dev/null, the service's own descriptors, a byte string or pipes whose
// output is copied by one reader thread per stream to several writers.
//
// Descriptors: every descriptor this package opens is close-on-exec, and the
// child closes everything above 2 before exec, so a child never holds a
// socket, store file or another child's pipe of the service.
//
// SIGPIPE: the first Start ignores SIGPIPE for the whole process, so writing
// into the pipe of a child that went away fails with EPIPE instead of
// killing the service. Children get the default disposition of every signal
// back, and an empty signal mask, whatever the starting thread blocks.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/io/io.h"

namespace process {

// "executable file not found in $PATH"
extern const errors::Error ErrNotFound;
// "cannot run executable found relative to current directory"
extern const errors::Error ErrDot;
// "exec: WaitDelay expired before I/O complete": the child ended, but its
// output pipes stayed open (a grandchild holds them) past the wait delay.
extern const errors::Error ErrWaitDelay;

// A failed program lookup: exec: "name": <cause>.
struct LookPathError : errors::Base {
  LookPathError(std::string name, errors::Error cause) : name(std::move(name)), cause(std::move(cause)) {}
  std::string Message() const override;
  std::vector<errors::Error> Unwrap() const override { return {cause}; }
  std::string name;
  errors::Error cause;
};

// The path of program: a name holding "/" is checked as it is; any other name
// is searched in the directories of PATH (an empty entry is the working
// directory, whose finds fail with ErrDot rather than run by accident).
errors::Result<std::string> LookPath(std::string_view program);

// A child that did not exit with status 0: "exit status 3",
// "signal: killed", "signal: terminated (core dumped)".
struct ExitError : errors::Base {
  std::string Message() const override;
  int exit_status = -1;  // -1 when a signal ended the child
  int signal = 0;        // 0 unless a signal ended the child
  bool core_dumped = false;
};

// Short lower-case name of a signal as exit reports print it ("killed").
std::string SignalName(int sig);

// The service's own environment as NAME=value entries.
std::vector<std::string> Environ();

// One child process. Set the fields, then Start and Wait (or Run). Not
// copyable or movable: its reader threads refer to it until Wait returns.
class Cmd {
 public:
  explicit Cmd(std::string program, std::vector<std::string> args = {});
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;
  // A child started and never waited for is killed and reaped here.
  ~Cmd();

  std::string program;            // a name searched on PATH, or a path
  std::vector<std::string> args;  // the arguments after argv[0]
  std::string argv0;              // argv[0]; empty: program as given
  // The whole environment of the child; unset: the service's own.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty: the service's

  // Standard input, in this order of precedence: a pipe written through
  // Stdin(), a fixed text written by a thread of its own and then closed,
  // the service's own, else /dev/null.
  bool stdin_pipe = false;
  std::optional<std::string> stdin_data;
  bool stdin_inherit = false;

  // Standard output and error: copied to every writer listed (a tee), or the
  // service's own stream, else /dev/null. Writers are called from reader
  // threads, one call at a time per Cmd; a writer that fails is dropped for
  // the rest of the run and its error is returned by Wait.
  std::vector<io::Writer*> stdout_writers;
  std::vector<io::Writer*> stderr_writers;
  bool stdout_inherit = false;
  bool stderr_inherit = false;

  // Sent when the context given to Start ends before the child does.
  int cancel_signal = SIGKILL;
  // When non-zero: SIGKILL follows the cancel signal after this long, and
  // Wait stops reading output pipes this long after the child ended.
  std::chrono::milliseconds wait_delay{0};
  // Starts the child as the leader of a new process group, and signals go
  // to the whole group, so a script's own children end with it.
  bool new_process_group = false;

  // Starts the child. A context that has already ended starts nothing.
  errors::Status Start(const ctx::Context& c = ctx::Context::Background());
  // Reaps the child, then joins its reader threads. ExitError for a status
  // other than 0 or a signal; else ErrWaitDelay or a writer's error.
  errors::Status Wait();
  errors::Status Run(const ctx::Context& c = ctx::Context::Background());

  // Sends sig to the child (its group with new_process_group) while it has
  // not been reaped; an error once it has.
  errors::Status Signal(int sig);

  // The write end of the stdin pipe after Start; closing it ends the
  // child's input. Null unless stdin_pipe.
  io::WriteCloser* Stdin();

  pid_t Pid() const;
  // True when the context's end sent the cancel signal.
  bool Cancelled() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace process
