#pragma once
// The host's memory totals, read once at start-up, and the checks of a
// model's memory needs against them; plus the process-wide switch that makes
// a pull check the model's needs first.
//
// In a total, 1 means the host did not report that kind of memory.

#include <memory>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/gpuinfo/gpuinfo.h"
#include "pkg/inference/inference.h"
#include "pkg/logging/logging.h"

namespace memory {

using inference::RequiredMemory;

class SystemMemoryInfo {
 public:
  virtual ~SystemMemoryInfo() = default;
  virtual RequiredMemory GetTotalMemory() const = 0;
  // Whether both totals cover required. A need above 1 byte of a kind whose
  // total is unknown is the error "system RAM unknown" or "system VRAM
  // unknown" (RAM checked first).
  virtual errors::Result<bool> HaveSufficientMemory(const RequiredMemory& required) const = 0;
};

// What a backend says a model needs (the llama.cpp backend answers from the
// GGUF metadata).
class MemoryEstimatorBackend {
 public:
  virtual ~MemoryEstimatorBackend() = default;
  // config may be null.
  virtual errors::Result<RequiredMemory> GetRequiredMemoryForModel(const ctx::Context& ctx, const std::string& model,
                                                                   const inference::BackendConfiguration* config) const = 0;
};

// The answer of HaveSufficientMemoryForModel.
struct ModelMemoryCheck {
  bool Sufficient = false;
  RequiredMemory Required;
  RequiredMemory Total;

  friend bool operator==(const ModelMemoryCheck&, const ModelMemoryCheck&) = default;
};

class MemoryEstimator {
 public:
  virtual ~MemoryEstimator() = default;
  // The default backend's answer, unchanged; "default backend not
  // configured" before SetDefaultBackend.
  virtual errors::Result<RequiredMemory> GetRequiredMemoryForModel(const ctx::Context& ctx, const std::string& model,
                                                                   const inference::BackendConfiguration* config) const = 0;
  // The model's needs against the host's totals. Fails with "estimating
  // required memory for model: %w" or "checking if system has sufficient
  // memory: %w".
  virtual errors::Result<ModelMemoryCheck> HaveSufficientMemoryForModel(
      const ctx::Context& ctx, const std::string& model, const inference::BackendConfiguration* config) const = 0;
  // Called once at start-up, before the estimator is shared between threads:
  // reads take no lock.
  virtual void SetDefaultBackend(std::shared_ptr<MemoryEstimatorBackend> backend) = 0;
};

// The one SystemMemoryInfo: fixed totals. NewSystemMemoryInfo reads them from
// the host; tests build it with chosen ones.
class systemMemoryInfo final : public SystemMemoryInfo {
 public:
  systemMemoryInfo(std::shared_ptr<logging::Logger> log, RequiredMemory totalMemory)
      : log_(std::move(log)), totalMemory_(totalMemory) {}

  RequiredMemory GetTotalMemory() const override { return totalMemory_; }
  errors::Result<bool> HaveSufficientMemory(const RequiredMemory& required) const override;

 private:
  std::shared_ptr<logging::Logger> log_;
  RequiredMemory totalMemory_;
};

// Reads the VRAM total through gpuInfo and the host's total RAM, logging
// each through log (not null); an unreadable total is logged as a warning
// and recorded as 1, so no error is ever returned.
errors::Result<std::shared_ptr<SystemMemoryInfo>> NewSystemMemoryInfo(std::shared_ptr<logging::Logger> log,
                                                                       const gpuinfo::GPUInfo& gpuInfo);

// An estimator over systemMemoryInfo, with no default backend yet.
std::shared_ptr<MemoryEstimator> NewEstimator(std::shared_ptr<SystemMemoryInfo> systemMemoryInfo);

// Whether a pull first checks the model's needs against the host's memory;
// false until set. Safe from any thread.
void SetRuntimeMemoryCheck(bool enabled);
bool RuntimeMemoryCheckEnabled();

}  // namespace memory
