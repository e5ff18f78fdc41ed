#include "main/assembly.h"

#include "pkg/routing/routing.h"

namespace orvane {

Assembly Assemble(const std::shared_ptr<logging::Logger>& log) {
  (void)log;
  Assembly a;
  a.handler = routing::NewNormalizedServeMux();
  // Nothing runs beside the server yet: wait for shutdown.
  a.run_scheduler = [](const ctx::Context& c) -> errors::Status {
    c.Wait();
    return {};
  };
  return a;
}

}  // namespace orvane
