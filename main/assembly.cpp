#include "main/assembly.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/gpuinfo/gpuinfo.h"
#include "pkg/distribution/transport/resumable/resumable.h"
#include "pkg/http/transport.h"
#include "pkg/inference/memory/memory.h"
#include "pkg/inference/models/manager.h"
#include "pkg/routing/routing.h"

namespace orvane {
namespace {

constexpr const char* kDefaultServerPath = "/Applications/Vornik.app/Contents/Resources/orvane/bin";

}  // namespace

Assembly Assemble(const std::shared_ptr<logging::Logger>& log) {
  std::string home = Getenv("HOME");
  if (home.empty()) log->Fatalf("Failed to get user home directory: %v", errors::New("$HOME is not defined"));

  std::string modelsPath = Getenv("MODELS_PATH");
  if (modelsPath.empty()) {
    modelsPath = (std::filesystem::path(home) / ".vornik" / "models").lexically_normal().string();
  }

  std::string serverPath = Getenv("LLAMA_SERVER_PATH");
  if (serverPath.empty()) serverPath = kDefaultServerPath;

  auto sysMemInfo = memory::NewSystemMemoryInfo(log, gpuinfo::New(serverPath));
  if (!sysMemInfo) log->Fatalf("unable to initialize system memory info: %v", sysMemInfo.error());
  auto memEstimator = memory::NewEstimator(*sysMemInfo);

  auto transport = resumable::New(http::DefaultTransport());

  auto modelManager = models::NewManager(
      log, models::ClientConfig{modelsPath, log->WithField("component", "model-manager"), transport}, "", {},
      memEstimator);

  // Until the backend is built, the estimator has no default backend: a
  // checked pull logs that error and goes ahead.
  if (Getenv("ORVANE_RUNTIME_MEMORY_CHECK") == "1") memory::SetRuntimeMemoryCheck(true);

  auto router = routing::NewNormalizedServeMux();
  for (const char* pattern : {"/models", "/models/"}) {
    if (auto st = router->Handle(pattern, modelManager); !st) log->Fatalf("mounting %s: %v", pattern, st.error());
  }
  // The scheduler forwards its four model-list routes to the manager; until
  // it serves "/engines/", they are mounted on the manager directly.
  for (const char* pattern : {"GET /engines/v1/models", "GET /engines/v1/models/{name...}",
                              "GET /engines/{backend}/v1/models", "GET /engines/{backend}/v1/models/{name...}"}) {
    if (auto st = router->Handle(pattern, modelManager); !st) log->Fatalf("mounting %s: %v", pattern, st.error());
  }

  Assembly a;
  a.handler = router;
  // Nothing runs beside the server yet: wait for shutdown.
  a.run_scheduler = [](const ctx::Context& c) -> errors::Status {
    c.Wait();
    return {};
  };
  return a;
}

}  // namespace orvane
