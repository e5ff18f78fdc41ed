#include "pkg/inference/config/config.h"

namespace config {

// Out of line so the interface's vtable lives here.
BackendConfig::~BackendConfig() = default;

}  // namespace config
