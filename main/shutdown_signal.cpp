#include "main/shutdown_signal.h"

#include <pthread.h>

namespace orvane {

ShutdownSignal::ShutdownSignal() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGUSR2);  // our own wake-up to end the watcher
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  ctx_ = c;
  cancel_ = cancel;
  watcher_ = std::thread([this] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (sig == SIGUSR2) return;
      cancel_();
      // Keep taking signals until released, so they cannot end the process.
    }
  });
}

ShutdownSignal::~ShutdownSignal() {
  pthread_kill(watcher_.native_handle(), SIGUSR2);
  watcher_.join();
  // The mask stays: a signal arriving while the process winds down is ignored
  // rather than killing it halfway.
}

}  // namespace orvane
