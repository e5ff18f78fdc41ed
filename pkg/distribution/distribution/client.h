#pragma once
// The distribution client: the service's one door to the model store and the
// registries. It pulls models into the store, pushes stored models, loads
// them from tar streams, lists, gets, tags, untags and deletes them, empties
// the store and hands out runtime bundles. Pulls, pushes and loads write
// progress lines into the writer the caller passes (none when it is null).
//
// Every failure keeps its cause matchable through the wrap chain, so the
// service can answer with a status: ErrModelNotFound (the store's), the
// registry's ErrModelNotFound and ErrUnauthorized, ErrInvalidReference,
// ErrUnsupportedFormat and ErrConflict.
//
// Safe to use from many threads. The store serialises index changes; the
// client also keeps a model's blobs from being deleted or reset away while a
// pull or load that relies on them is still writing its model.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/distribution/internal/store/store.h"
#include "pkg/distribution/registry/client.h"
#include "pkg/distribution/registry/errors.h"
#include "pkg/distribution/types/types.h"
#include "pkg/errors/error.h"
#include "pkg/http/client.h"
#include "pkg/io/io.h"
#include "pkg/json/writer.h"
#include "pkg/logging/logging.h"

namespace distribution {

// "invalid model reference": the registry's own value, which its
// ReferenceError matches.
inline const errors::Error& ErrInvalidReference = registry::ErrInvalidReference;
// "model not found": the store's value (no stored model matches). The
// registry's value of the same text is a different one.
inline const errors::Error& ErrModelNotFound = store::ErrModelNotFound;
// "client supports only models of type \"application/vnd.vornik.ai.model.config.v0.1+json\" and older - try upgrading"
extern const errors::Error ErrUnsupportedMediaType;
// "resource conflict": deleting by ID a model with several tags, unforced.
extern const errors::Error ErrConflict;
// "safetensors models are not currently supported - this runner only supports GGUF format models"
extern const errors::Error ErrUnsupportedFormat;

inline constexpr std::string_view kDefaultUserAgent = "arvelle";

// One step of a deletion; exactly one member is set.
struct DeleteModelAction {
  std::optional<std::string> Untagged;  // "Untagged"
  std::optional<std::string> Deleted;   // "Deleted"
};
using DeleteModelResponse = std::vector<DeleteModelAction>;

// The JSON form: an array (empty when there is no action) of objects whose
// unset members are left out.
void WriteDeleteModelResponse(json::Writer& w, const DeleteModelResponse& r);

struct Options {
  std::string storeRootPath;
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<http::Transport> transport;
  std::string userAgent;
};
using Option = std::function<void(Options&)>;

// Each leaves the default in place when given an empty text or a null pointer.
Option WithStoreRootPath(std::string path);
Option WithLogger(std::shared_ptr<logging::Logger> logger);
Option WithTransport(std::shared_ptr<http::Transport> transport);
Option WithUserAgent(std::string user_agent);

// The checks a remote model must pass before it is pulled: the config media
// type must be the model config's own, and safetensors models are refused
// (ErrUnsupportedFormat itself).
errors::Status checkCompat(const types::ModelArtifact& artifact);

class Client;

// Defaults: no store root (refused: "store root path is required"), a fresh
// entry of the process-wide logger, the registry's default transport, user
// agent "arvelle"; then the options in order. Creates the store's layout
// file and empty index when they are missing ("initializing store: %w").
errors::Result<std::unique_ptr<Client>> NewClient(std::vector<Option> opts);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the remote model and stores it under the reference as a tag (a
  // digest reference adds no tag). A model already stored is only tagged.
  // Failures before the download are returned without a line; a failed
  // store write also ends the progress lines with an error line.
  errors::Status PullModel(const ctx::Context& c, std::string_view reference, io::Writer* progress);

  // Stores the model of a tar stream (blobs, then "manifest.json") and
  // returns its ID; adds no tag. A stream that ends early gives "model load
  // interrupted: %w" and leaves no index entry.
  errors::Result<std::string> LoadModel(io::Reader& stream, io::Writer* progress);

  // The stored models in index order; unreadable ones are left out.
  errors::Result<std::vector<std::shared_ptr<types::Model>>> ListModels();
  // "get model '%q': %w" around the store's error.
  errors::Result<std::shared_ptr<types::Model>> GetModel(std::string_view reference);
  // False without an error when nothing matches.
  errors::Result<bool> IsModelInStore(std::string_view reference);

  // By tag: untags, and deletes the model when that was its only tag. By ID
  // (or a digest reference to it): deletes when the model has at most one
  // tag or force is set, else ErrConflict.
  errors::Result<DeleteModelResponse> DeleteModel(std::string_view reference, bool force);

  // Adds target as a tag of the model that source names (moving it off any
  // other model); the store's error unchanged.
  errors::Status Tag(std::string_view source, std::string_view target);

  // Pushes the stored model under the reference, which must be a tag.
  errors::Status PushModel(const ctx::Context& c, std::string_view reference, io::Writer* progress);

  // Removes every model and starts an empty store.
  errors::Status ResetStore();

  // The model's runtime bundle, unpacked on first use (the store's
  // BundleForModel).
  errors::Result<std::shared_ptr<types::ModelBundle>> GetBundle(std::string_view reference);

  std::string GetStorePath() const;

 private:
  friend errors::Result<std::unique_ptr<Client>> NewClient(std::vector<Option> opts);

  // Blob digests that a pull or load is writing a model over. A deletion
  // waits until none of its model's blobs are held, and runs while no new
  // hold can start, so it never takes away a blob that a model being written
  // found already stored.
  class BlobHolds {
   public:
    class Hold {
     public:
      Hold() = default;
      Hold(BlobHolds* owner, std::vector<std::string> digests) : owner_(owner), digests_(std::move(digests)) {}
      Hold(Hold&& o) noexcept : owner_(o.owner_), digests_(std::move(o.digests_)) { o.owner_ = nullptr; }
      Hold& operator=(Hold&& o) noexcept;
      ~Hold() { Release(); }
      void Release();

     private:
      BlobHolds* owner_ = nullptr;
      std::vector<std::string> digests_;
    };

    Hold Take(std::vector<std::string> digests);
    // Runs fn once none of digests is held (any hold at all when digests is
    // empty), with new holds kept waiting until it returns.
    template <class F>
    auto Exclusive(const std::vector<std::string>& digests, F fn) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] {
        if (digests.empty()) return held_.empty();
        for (const auto& d : digests)
          if (held_.count(d)) return false;
        return true;
      });
      return fn();
    }

   private:
    void Release(const std::vector<std::string>& digests);
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, int> held_;
  };

  Client(std::unique_ptr<store::LocalStore> s, std::shared_ptr<logging::Logger> log, registry::Client reg)
      : store_(std::move(s)), log_(std::move(log)), registry_(std::move(reg)) {}

  std::unique_ptr<store::LocalStore> store_;
  std::shared_ptr<logging::Logger> log_;
  registry::Client registry_;
  BlobHolds holds_;
};

}  // namespace distribution
