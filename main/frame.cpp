/*
 * Runs the service from start to exit status. RunService blocks the shutdown signals before it
 * starts its own threads, assembles the handler, then serves a TCP port or a Unix socket in one
 * thread and runs the scheduler in another. The main thread waits for a server result or a
 * shutdown signal, whichever comes first, then stops what still runs and joins both threads.
 */
#include "main/frame.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "main/shutdown_signal.h"
#include "pkg/context/wait.h"
#include "pkg/http/listener.h"
#include "pkg/http/server.h"
#include "pkg/io/io.h"
#include "pkg/strfmt/strfmt.h"

namespace orvane {
namespace {

// Removes a stale socket from an earlier run. Anything that is not a socket
// is left alone: the path may be a user's file.
errors::Status RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link, even one to a socket, is refused below as
  // not a socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errors::Fail(io::FromErrno("remove " + path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return errors::Fail(strfmt::Errorf("remove %s: not a socket", path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errors::Fail(io::FromErrno("remove " + path, errno));
  return {};
}

}  // namespace

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int RunService(const std::shared_ptr<logging::Logger>& log, const AssembleFunc& assemble) {
  // Comes first so that the threads started below inherit the blocked signal mask.
  ShutdownSignal signal;
  const ctx::Context& shutdown = signal.Context();

  std::string sockName = Getenv("ORVANE_SOCK");
  if (sockName.empty()) sockName = "orvane.sock";

  Assembly assembly = assemble(log);
  std::unique_ptr<http::Server> server = http::Server::New(assembly.handler);

  // Each thread posts one result; after a shutdown signal nobody reads the server's.
  ctx::Chan<errors::Error> serverErrs(1);
  ctx::Chan<errors::Error> schedulerErrs(1);
  std::thread serverTask;

  std::string port = Getenv("ORVANE_PORT");
  if (!port.empty()) {
    log->Infof("Listening on TCP port %s", port);
    serverTask = std::thread([&server, &serverErrs, port] {
      auto st = server->ListenAndServe(":" + port);
      serverErrs.TrySend(st ? errors::Error() : st.error());
    });
  } else {
    if (auto st = RemoveStaleSocket(sockName); !st) log->Fatalf("Failed to remove existing socket: %v", st.error());
    auto listener = http::ListenUnix(sockName);
    if (!listener) log->Fatalf("Failed to listen on socket: %v", listener.error());
    serverTask = std::thread([&server, &serverErrs, l = *listener] {
      auto st = server->Serve(l);
      serverErrs.TrySend(st ? errors::Error() : st.error());
    });
  }

  // The scheduler has a context of its own so that a failed server can still
  // stop it, and with it every child process it started.
  auto [schedulerCtx, stopScheduler] = ctx::WithCancel(shutdown);
  std::thread schedulerTask([&, sc = schedulerCtx] {
    errors::Error err;
    if (assembly.run_scheduler) {
      auto st = assembly.run_scheduler(sc);
      if (!st) err = st.error();
    }
    schedulerErrs.TrySend(err);
  });

  int status = 0;
  // A value means the server returned, even without an error, and leads to status 1; no value
  // means the shutdown context ended first.
  std::optional<errors::Error> serverErr = serverErrs.Recv(shutdown);
  if (serverErr) {
    if (*serverErr) log->Errorf("Server error: %v", *serverErr);
    // Serving failed: end with a failure status after stopping the children.
    status = 1;
    stopScheduler();
    schedulerErrs.Recv(ctx::Context::Background());
  } else {
    log->Info("Shutdown signal received");
    log->Info("Shutting down the server");
    if (auto st = server->Close(); !st) log->Errorf("Server shutdown error: %v", st.error());
    log->Info("Waiting for the scheduler to stop");
    // The shutdown context has already ended, and the scheduler's with it; waiting on Background
    // instead keeps this receive from giving up before the scheduler has stopped.
    std::optional<errors::Error> schedErr = schedulerErrs.Recv(ctx::Context::Background());
    if (schedErr && *schedErr) log->Errorf("Scheduler error: %v", *schedErr);
  }
  server->Close();
  // Both threads hold references to locals of this function, so they must end before it returns.
  serverTask.join();
  schedulerTask.join();
  log->Info("Vornik Orvane stopped");
  return status;
}

}  // namespace orvane
