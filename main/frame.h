#pragma once
// The service's frame: signals, listening, the main loop and the shutdown
// order. What is mounted and run beside the server comes from an assembly
// function, so tests can run the same frame with handlers of their own.

#include <functional>
#include <memory>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/http/server_types.h"
#include "pkg/logging/logging.h"

namespace orvane {

struct Assembly {
  // The top-level handler (the multiplexer with its mounts).
  std::shared_ptr<http::Handler> handler;
  // Runs beside the server until its context ends; stops every child it started.
  std::function<errors::Status(const ctx::Context&)> run_scheduler;
};

using AssembleFunc = std::function<Assembly(const std::shared_ptr<logging::Logger>& log)>;

// An environment variable; an unset one reads as "".
std::string Getenv(const char* name);

// Runs the service; returns the process's exit status.
int RunService(const std::shared_ptr<logging::Logger>& log, const AssembleFunc& assemble);

}  // namespace orvane
