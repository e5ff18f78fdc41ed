#pragma once
// Builds the service's components from the environment and mounts them.

#include "main/frame.h"

namespace orvane {

Assembly Assemble(const std::shared_ptr<logging::Logger>& log);

}  // namespace orvane
