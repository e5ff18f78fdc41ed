#pragma once
// The GPU memory that the service may count on: the recommended working-set
// size of the system's default Metal device. The device query is the only
// platform-specific piece (gpuinfo_<platform>.cpp); Linux has no Metal and
// reports no device.

#include <cstdint>
#include <string>

#include "pkg/errors/error.h"

namespace gpuinfo {

class GPUInfo {
 public:
  // serverPath: the shipped llama.cpp server directory; the VRAM query does
  // not use it.
  explicit GPUInfo(std::string serverPath) : serverPath_(std::move(serverPath)) {}

  // The recommended working-set size in bytes; no device or a size of 0 is
  // the error "could not get metal VRAM size".
  errors::Result<std::uint64_t> GetVRAMSize() const;

 private:
  std::string serverPath_;
};

GPUInfo New(std::string serverPath);

namespace detail {
// The default device's recommended maximum working-set size in bytes, the
// device released after the read; 0 when there is no device.
std::uint64_t DefaultDeviceWorkingSetSize();
}  // namespace detail

}  // namespace gpuinfo
