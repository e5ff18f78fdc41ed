#include "pkg/gpuinfo/gpuinfo.h"

#include <gtest/gtest.h>

namespace gpuinfo {
namespace {

// Linux has no Metal device, whatever the server directory.
TEST(GPUInfo, LinuxReportsNoDevice) {
  for (const char* dir : {"", "/nonexistent/server", "/usr/bin"}) {
    auto size = New(dir).GetVRAMSize();
    ASSERT_FALSE(size) << dir;
    EXPECT_EQ(size.error().Message(), "could not get metal VRAM size");
  }
}

}  // namespace
}  // namespace gpuinfo
