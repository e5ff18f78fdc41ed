/*
 * Turns the platform's working-set query into a result, so that 0 reaches callers as an error, not
 * a size.
 */
#include "pkg/gpuinfo/gpuinfo.h"

namespace gpuinfo {

GPUInfo New(std::string serverPath) { return GPUInfo(std::move(serverPath)); }

errors::Result<std::uint64_t> GPUInfo::GetVRAMSize() const {
  std::uint64_t size = detail::DefaultDeviceWorkingSetSize();
  if (size == 0) return errors::Fail(errors::New("could not get metal VRAM size"));
  return size;
}

}  // namespace gpuinfo
