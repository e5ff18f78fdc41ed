// orvane: the model-serving service.

#include "main/assembly.h"
#include "main/frame.h"
#include "pkg/logging/logging.h"

// The exit status is 0 after a shutdown signal and 1 when serving ends by itself.
int main() {
  const auto& log = logging::Default();
  return orvane::RunService(log, orvane::Assemble);
}
