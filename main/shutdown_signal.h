#pragma once
// A context cancelled by the first SIGINT or SIGTERM. The signals are blocked
// in every thread and taken by one watcher with sigwait, so later signals
// never interrupt the shutdown.

#include <signal.h>

#include <thread>

#include "pkg/context/context.h"

namespace orvane {

class ShutdownSignal {
 public:
  // Call before any other thread starts, so every thread inherits the mask.
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  const ctx::Context& Context() const { return ctx_; }

 private:
  sigset_t set_{};
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::thread watcher_;
};

}  // namespace orvane
