/*
 * Reads the host's RAM and VRAM totals and decides whether a model's needs fit in them.
 * NewSystemMemoryInfo turns the two readings into one fixed pair of totals, and NewEstimator puts
 * an estimator over such a pair. The estimator asks its default backend for the needs and then the
 * totals for the verdict, so a backend must be set before an estimate can succeed. The switch at
 * the end is separate state under its own mutex, and the estimator does not consult it.
 */
#include "pkg/inference/memory/memory.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <mutex>

#include "pkg/io/io.h"
#include "pkg/strfmt/strfmt.h"

namespace memory {
namespace {

// The kernel's host information (sysinfo(2)).
errors::Result<struct sysinfo> ReadHostInfo() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return errors::Fail(io::FromErrno("sysinfo", errno));
  return info;
}

// Total physical memory in bytes from the host information; a total of 0 is
// an error, never a size.
errors::Result<std::uint64_t> TotalRAM(const struct sysinfo& info) {
  // totalram counts units of mem_unit bytes; a unit of 0 is taken as 1, so the count is then
  // bytes. For example, 4194304 units of 4096 give 17179869184 bytes, which is 16 GiB.
  std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.totalram), unit, &total)) {
    return errors::Fail(errors::New("total RAM does not fit in 64 bits"));
  }
  if (total == 0) return errors::Fail(errors::New("total RAM reported as 0"));
  return total;
}

class memoryEstimator final : public MemoryEstimator {
 public:
  explicit memoryEstimator(std::shared_ptr<SystemMemoryInfo> systemMemoryInfo)
      : systemMemoryInfo_(std::move(systemMemoryInfo)) {}

  errors::Result<RequiredMemory> GetRequiredMemoryForModel(const ctx::Context& ctx, const std::string& model,
                                                           const inference::BackendConfiguration* config) const override {
    if (!defaultBackend_) return errors::Fail(errors::New("default backend not configured"));
    return defaultBackend_->GetRequiredMemoryForModel(ctx, model, config);
  }

  errors::Result<ModelMemoryCheck> HaveSufficientMemoryForModel(
      const ctx::Context& ctx, const std::string& model, const inference::BackendConfiguration* config) const override {
    // A failed estimate returns before the totals are consulted. The two steps wrap their errors
    // in different texts, and %w keeps the cause matchable.
    auto required = GetRequiredMemoryForModel(ctx, model, config);
    if (!required) return errors::Fail(strfmt::Errorf("estimating required memory for model: %w", required.error()));
    auto sufficient = systemMemoryInfo_->HaveSufficientMemory(*required);
    if (!sufficient) {
      return errors::Fail(strfmt::Errorf("checking if system has sufficient memory: %w", sufficient.error()));
    }
    return ModelMemoryCheck{*sufficient, *required, systemMemoryInfo_->GetTotalMemory()};
  }

  void SetDefaultBackend(std::shared_ptr<MemoryEstimatorBackend> backend) override {
    defaultBackend_ = std::move(backend);
  }

 private:
  std::shared_ptr<SystemMemoryInfo> systemMemoryInfo_;
  std::shared_ptr<MemoryEstimatorBackend> defaultBackend_;
};

std::mutex runtimeMemoryCheckMu;
bool runtimeMemoryCheck = false;

}  // namespace

errors::Result<bool> systemMemoryInfo::HaveSufficientMemory(const RequiredMemory& required) const {
  // Only a need above 1 is refused against the marker 1. Needs of 0 and 1 go on to the comparison
  // below, where 1 >= 1 holds, so a model without GPU needs still gets an answer on a host with
  // unknown VRAM.
  if (required.RAM > 1 && totalMemory_.RAM == 1) return errors::Fail(errors::New("system RAM unknown"));
  if (required.VRAM > 1 && totalMemory_.VRAM == 1) return errors::Fail(errors::New("system VRAM unknown"));
  return totalMemory_.RAM >= required.RAM && totalMemory_.VRAM >= required.VRAM;
}

errors::Result<std::shared_ptr<SystemMemoryInfo>> NewSystemMemoryInfo(std::shared_ptr<logging::Logger> log,
                                                                       const gpuinfo::GPUInfo& gpuInfo) {
  RequiredMemory total;
  if (auto vram = gpuInfo.GetVRAMSize(); !vram) {
    log->Warnf("Could not read VRAM size: %s", vram.error());
    total.VRAM = 1;
  } else {
    total.VRAM = *vram;
    log->Infof("Running on system with %d MB VRAM", total.VRAM >> 20);
  }

  if (auto info = ReadHostInfo(); !info) {
    log->Warnf("Could not read host info: %s", info.error());
    total.RAM = 1;
  } else if (auto ram = TotalRAM(*info); !ram) {
    log->Warnf("Could not read host RAM size: %s", ram.error());
    total.RAM = 1;
  } else {
    total.RAM = *ram;
    log->Infof("Running on system with %d MB RAM", total.RAM >> 20);
  }
  // log is moved from here, so it has to stay after the last message above.
  return std::make_shared<systemMemoryInfo>(std::move(log), total);
}

std::shared_ptr<MemoryEstimator> NewEstimator(std::shared_ptr<SystemMemoryInfo> systemMemoryInfo) {
  return std::make_shared<memoryEstimator>(std::move(systemMemoryInfo));
}

void SetRuntimeMemoryCheck(bool enabled) {
  std::lock_guard lock(runtimeMemoryCheckMu);
  runtimeMemoryCheck = enabled;
}

bool RuntimeMemoryCheckEnabled() {
  std::lock_guard lock(runtimeMemoryCheckMu);
  return runtimeMemoryCheck;
}

}  // namespace memory
