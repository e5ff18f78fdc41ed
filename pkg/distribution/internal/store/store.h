#pragma once
// The local model store: a layout file, an index of models and tags
// ("models.json"), content-addressed blobs, manifests and runtime bundles
// under one root. Every operation reads what it needs from disk anew; every
// file is replaced whole through a temporary file and a rename.
//
// One LocalStore per root and process. It is safe to use from many threads:
//  - index read-modify-writes (AddTags, RemoveTags, WriteManifest, Delete,
//    Reset) hold the store lock exclusively, lookups (List, Read) share it,
//    so a lookup sees a model whole or not at all; it is never held while a
//    blob is copied;
//  - writers of one blob take turns (the later one finds the blob stored);
//  - one model's bundle is prepared by one thread at a time, and Delete
//    waits for it.
// Lock order: store lock, then a bundle lock; the blob locks are taken
// alone.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/wait.h"
#include "pkg/distribution/digest/digest.h"
#include "pkg/distribution/internal/progress/progress.h"
#include "pkg/distribution/oci/oci.h"
#include "pkg/distribution/reference/reference.h"
#include "pkg/distribution/types/types.h"
#include "pkg/errors/error.h"
#include "pkg/io/io.h"

namespace store {

// "model not found": no index entry matches a reference.
extern const errors::Error ErrModelNotFound;
// "digest mismatch": bytes offered for a blob do not hash to its name.
extern const errors::Error ErrDigestMismatch;

inline constexpr std::string_view kLayoutVersion = "1.0.0";

// One stored model in the index.
struct IndexEntry {
  std::string id;                  // "id": the model ID, "sha256:<hex>"
  std::vector<std::string> tags;   // "tags": as callers wrote them; null when empty
  std::vector<std::string> files;  // "files": layer digests in manifest order, then the config digest

  // The ID itself, a digest reference to it, or one of the tags.
  bool MatchesReference(std::string_view ref) const;
  // A stored tag with the same full name as tag.
  bool HasTag(std::string_view tag) const;
  bool HasTag(const reference::Tag& tag) const;
  // Unchanged when the tag is held, else with tag.original appended.
  IndexEntry Tag(const reference::Tag& tag) const;
  // Without every tag of that full name (and without tags that no longer parse).
  IndexEntry UnTag(const reference::Tag& tag) const;
};

// The index value; every operation returns a new one and writes nothing.
struct Index {
  std::vector<IndexEntry> models;  // "models"
  bool null_models = false;        // written as null rather than []

  // The first entry matching ref, with its position.
  std::optional<std::pair<IndexEntry, size_t>> Find(std::string_view ref) const;
  Index Add(const IndexEntry& entry) const;
  Index Remove(std::string_view ref) const;
  // Moves tag to every entry matching ref; ErrModelNotFound when none does.
  errors::Result<Index> Tag(std::string_view ref, std::string_view tag) const;
  errors::Result<std::pair<reference::Tag, Index>> UnTag(std::string_view tag) const;
};

// The file forms, byte for byte.
errors::Result<std::string> MarshalIndex(const Index& index);
errors::Result<std::string> MarshalLayout(std::string_view version);

class Model;

class LocalStore {
 public:
  // Makes the store at root, writing the layout file and an empty index when
  // they are missing. Failure: "initializing store: %w".
  static errors::Result<std::unique_ptr<LocalStore>> New(std::string root);
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  const std::string& RootPath() const { return root_; }
  // The layout version, or "unknown".
  std::string Version() const;

  errors::Result<std::vector<IndexEntry>> List();
  // Adds every tag to the models matching ref, or none of them.
  errors::Status AddTags(std::string_view ref, const std::vector<std::string>& tags);
  // Removes the tags from every model; returns their full names.
  errors::Result<std::vector<std::string>> RemoveTags(const std::vector<std::string>& tags);

  // Stores the reader's bytes as the blob d unless it exists. The bytes are
  // hashed while they are copied and refused (ErrDigestMismatch) when they
  // do not match d.
  errors::Status WriteBlob(const digest::Digest& d, io::Reader& r);
  // Stores a raw manifest whose layer blobs are all present and enters the
  // model in the index (without tags).
  errors::Status WriteManifest(const digest::Digest& d, std::string_view raw);
  // Stores a pulled model: config, layers (with progress lines when
  // progress_out is given), manifest, then the tags.
  errors::Status Write(const types::ModelArtifact& image, const std::vector<std::string>& tags,
                       io::Writer* progress_out);
  // The first stored model matching ref.
  errors::Result<std::shared_ptr<Model>> Read(std::string_view ref);
  // Removes a model with its manifest, bundle and unshared blobs; returns
  // its ID and the tags it held.
  errors::Result<std::pair<std::string, std::vector<std::string>>> Delete(std::string_view ref);
  // Removes everything under the root and starts afresh.
  errors::Status Reset();
  // The model's runtime bundle, unpacked when missing or incomplete.
  errors::Result<std::shared_ptr<types::ModelBundle>> BundleForModel(std::string_view ref);

  // Paths. BlobPath validates the digest: "sha256" with 64 or "sha512" with
  // 128 hex digits of either case; "unsafe hash: %w" otherwise.
  errors::Result<std::string> BlobPath(const digest::Digest& d) const;
  std::string ManifestPath(const digest::Digest& d) const;
  std::string BundlePath(const digest::Digest& d) const;
  std::string LayoutPath() const;
  std::string IndexPath() const;
  std::string BlobsDir() const;

 private:
  explicit LocalStore(std::string root) : root_(std::move(root)) {}

  // A lock per key that exists while someone holds or waits for it.
  class KeyedMutex {
    struct Slot {
      std::mutex mu;
      int refs = 0;
    };

   public:
    class Guard {
     public:
      Guard(KeyedMutex& km, std::string key);
      ~Guard();
      Guard(const Guard&) = delete;
      Guard& operator=(const Guard&) = delete;

     private:
      KeyedMutex& km_;
      std::string key_;
      Slot* slot_;
    };

   private:
    friend class Guard;
    std::mutex mu_;
    std::map<std::string, std::unique_ptr<Slot>> slots_;
  };

  errors::Status Initialize();
  errors::Status EnsureLayout();
  errors::Status WriteLayout(std::string_view version);
  errors::Result<std::string> ReadLayout() const;
  errors::Result<Index> ReadIndex() const;
  errors::Status WriteIndex(const Index& index);
  errors::Status WriteFile(const std::string& path, std::string_view data);
  errors::Result<bool> HasBlob(const digest::Digest& d) const;
  errors::Status RemoveBlob(const digest::Digest& d);
  errors::Status WriteLayer(const std::shared_ptr<oci::Layer>& layer, std::shared_ptr<progress::UpdateChan> updates);
  errors::Status WriteConfigFile(const types::ModelArtifact& image);
  errors::Result<std::shared_ptr<Model>> NewModel(const digest::Digest& id, std::vector<std::string> tags) const;
  errors::Result<std::shared_ptr<types::ModelBundle>> CreateBundle(const std::string& dir, const Model& model);

  std::string root_;
  std::shared_mutex index_mu_;  // the store lock
  KeyedMutex blob_locks_;
  KeyedMutex bundle_locks_;
};

// A stored model: its raw manifest, raw config and local layers.
class Model final : public types::Model, public types::ModelArtifact {
 public:
  // types::Model
  errors::Result<std::string> ChatTemplatePath() const override;
  errors::Result<types::Config> Config() const override;
  errors::Result<std::string> ConfigArchivePath() const override;
  errors::Result<types::Descriptor> Descriptor() const override;
  errors::Result<std::vector<std::string>> GGUFPaths() const override;
  errors::Result<std::string> ID() const override;
  errors::Result<std::string> MMPROJPath() const override;
  errors::Result<std::vector<std::string>> SafetensorsPaths() const override;
  std::vector<std::string> Tags() const override { return tags_; }
  // types::ModelArtifact
  // Always fails: a model config is no image configuration.
  errors::Result<oci::ConfigFile> ConfigFile() const override;
  errors::Result<digest::Digest> ConfigName() const override;
  errors::Result<digest::Digest> Digest() const override;
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDiffID(const digest::Digest& d) const override;
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDigest(const digest::Digest& d) const override;
  errors::Result<std::vector<std::shared_ptr<oci::Layer>>> Layers() const override { return layers_; }
  errors::Result<oci::Manifest> Manifest() const override;
  errors::Result<std::string> MediaType() const override { return manifest_.media_type; }
  errors::Result<std::string> RawConfigFile() const override { return raw_config_file_; }
  errors::Result<std::string> RawManifest() const override { return raw_manifest_; }
  errors::Result<std::int64_t> Size() const override { return static_cast<std::int64_t>(raw_manifest_.size()); }

 private:
  friend class LocalStore;
  std::string raw_manifest_;
  oci::Manifest manifest_;
  std::string raw_config_file_;
  std::vector<std::shared_ptr<oci::Layer>> layers_;
  std::vector<std::string> tags_;
};

}  // namespace store
