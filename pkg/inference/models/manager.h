#pragma once
// The model manager: the service's one owner of the distribution client and
// of a registry client, for the life of the process. It answers the
// model-management API under "/models" (and the OpenAI model list that the
// scheduler forwards) and is the facade through which the rest of the
// service looks models up, resolves names to IDs, gets runtime bundles and
// reads remote artifacts.
//
// When the distribution client cannot be built (an unusable store root) the
// manager runs without it: the API answers 503, the lookups fail with
// ErrDistributionUnavailable, and remote lookups still work.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/context/wait.h"
#include "pkg/distribution/digest/digest.h"
#include "pkg/distribution/distribution/client.h"
#include "pkg/distribution/registry/client.h"
#include "pkg/distribution/types/types.h"
#include "pkg/errors/error.h"
#include "pkg/http/client.h"
#include "pkg/http/servemux.h"
#include "pkg/http/server_types.h"
#include "pkg/inference/memory/memory.h"
#include "pkg/io/io.h"
#include "pkg/logging/logging.h"
#include "pkg/inference/models/models.h"

namespace models {

// "model distribution service unavailable".
extern const errors::Error ErrDistributionUnavailable;

// Create bodies, like the service's other JSON bodies, are read up to this size.
inline constexpr std::int64_t kMaxCreateBodySize = 10 << 20;

// The distribution client's settings; empty or null members keep its defaults.
struct ClientConfig {
  std::string StoreRootPath;
  std::shared_ptr<logging::Logger> Logger;     // the entry the client logs through
  std::shared_ptr<http::Transport> Transport;  // registry traffic of both clients
};

// The answer of GetDiskUsage: the store's size, or an error with the status
// an HTTP endpoint reports it with (503 without a store, 500 when it cannot
// be measured).
struct DiskUsage {
  std::int64_t Size = 0;
  errors::Error Err;
  int Status = 200;
};

// The writer that pulls and pushes stream their progress lines into: each
// write goes out at once (flushed); in text mode &, ', <, > and " are
// HTML-escaped, so the count returned is the escaped length.
class progressResponseWriter final : public io::Writer {
 public:
  progressResponseWriter(http::ResponseWriter& w, bool isJSON) : writer_(w), isJSON_(isJSON) {}
  errors::Result<size_t> Write(std::string_view data) override;

 private:
  http::ResponseWriter& writer_;
  bool isJSON_;
};

// The five characters that text-mode progress escapes.
std::string HTMLEscape(std::string_view s);

class Manager final : public http::Handler {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Serves one request under the router's read lock (also for the whole of
  // a streamed pull or push).
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Puts the CORS wrapper for allowedOrigins around the router.
  void RebuildRoutes(std::vector<std::string> allowedOrigins);

  // The streaming halves of create and push. A pull first takes one of two
  // tokens; a request whose client leaves while waiting gives up with its
  // context's error and writes nothing. Without a store both fail with
  // ErrDistributionUnavailable before writing anything.
  errors::Status PullModel(std::string_view model, http::Request& r, http::ResponseWriter& w);
  errors::Status PushModel(std::string_view model, http::Request& r, http::ResponseWriter& w);

  // The facade. None of these completes the name it is given.
  // "error while getting model: %w" around the client's error.
  errors::Result<std::shared_ptr<types::Model>> GetModel(std::string_view ref) const;
  // False without an error when the store lacks the model.
  errors::Result<bool> IsModelInStore(std::string_view ref) const;
  // "error while getting model bundle: %w"; unpacks the bundle on first use.
  errors::Result<std::shared_ptr<types::ModelBundle>> GetBundle(std::string_view ref) const;
  // The model ID of ref with line breaks removed, or that cleaned text when
  // the store has no such model (logged as a warning); never fails.
  std::string ResolveModelID(std::string_view ref) const;
  errors::Result<std::shared_ptr<types::ModelArtifact>> GetRemoteModel(const ctx::Context& c,
                                                                       std::string_view ref) const;
  errors::Result<std::string> GetRemoteModelBlobURL(std::string_view ref, const digest::Digest& d) const;
  errors::Result<std::string> BearerTokenForModel(const ctx::Context& c, std::string_view ref) const;
  DiskUsage GetDiskUsage() const;

  bool HasDistributionClient() const { return distributionClient_ != nullptr; }

 private:
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<logging::Logger>, ClientConfig, std::string,
                                             std::vector<std::string>, std::shared_ptr<memory::MemoryEstimator>);
  Manager(std::shared_ptr<logging::Logger> log, std::unique_ptr<distribution::Client> dc, registry::Client rc,
          std::shared_ptr<memory::MemoryEstimator> estimator);
  void RegisterRoutes();

  void handleCreateModel(http::ResponseWriter& w, http::Request& r);
  void handleLoadModel(http::ResponseWriter& w, http::Request& r);
  void handleGetModels(http::ResponseWriter& w, http::Request& r);
  void handleGetModel(http::ResponseWriter& w, http::Request& r);
  void handleDeleteModel(http::ResponseWriter& w, http::Request& r);
  void handleOpenAIGetModels(http::ResponseWriter& w, http::Request& r);
  void handleOpenAIGetModel(http::ResponseWriter& w, http::Request& r);
  void handleModelAction(http::ResponseWriter& w, http::Request& r);
  void handleTagModel(http::ResponseWriter& w, http::Request& r, const std::string& model);
  void handlePushModel(http::ResponseWriter& w, http::Request& r, const std::string& model);

  std::shared_ptr<logging::Logger> log_;
  ctx::Semaphore pullTokens_{0};
  std::shared_ptr<http::ServeMux> router_;
  std::shared_ptr<http::Handler> httpHandler_;
  std::unique_ptr<distribution::Client> distributionClient_;
  registry::Client registryClient_;
  mutable std::shared_mutex lock_;
  std::shared_ptr<memory::MemoryEstimator> memoryEstimator_;
};

// Builds the manager; never fails. A distribution client that cannot be
// built (its store cannot be opened or created) is logged at error level and
// left out. userAgent empty keeps both clients' default; allowedOrigins empty
// lets the CORS wrapper read ORV_ORIGINS.
std::shared_ptr<Manager> NewManager(std::shared_ptr<logging::Logger> log, ClientConfig client, std::string userAgent,
                                    std::vector<std::string> allowedOrigins,
                                    std::shared_ptr<memory::MemoryEstimator> memoryEstimator);

}  // namespace models
