#include "pkg/gpuinfo/gpuinfo.h"

namespace gpuinfo::detail {

// No Metal on Linux: never a device, so the VRAM total stays unknown.
std::uint64_t DefaultDeviceWorkingSetSize() { return 0; }

}  // namespace gpuinfo::detail
