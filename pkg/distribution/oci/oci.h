#pragma once
// OCI image manifests, descriptors and the layer interface that stored and
// remote models share. Manifests are read leniently (unknown members
// ignored, member names matched regardless of case); every digest in them is
// parsed strictly.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/distribution/digest/digest.h"
#include "pkg/errors/error.h"
#include "pkg/io/io.h"

namespace oci {

inline constexpr std::string_view kMediaTypeImageManifest = "application/vnd.oci.image.manifest.v1+json";

struct Platform {
  std::string architecture;  // "architecture"
  std::string os;            // "os"
  std::string os_version;    // "os.version"
  std::vector<std::string> os_features;  // "os.features"
  std::string variant;       // "variant"
  std::vector<std::string> features;     // "features"
};

struct Descriptor {
  std::string media_type;  // "mediaType"
  std::int64_t size = 0;   // "size"
  digest::Digest digest;   // "digest"; empty when absent
  std::optional<std::string> data;  // "data", the base64 text as written
  std::vector<std::string> urls;    // "urls"
  std::map<std::string, std::string> annotations;  // "annotations"
  std::optional<Platform> platform;                // "platform"
  std::string artifact_type;                       // "artifactType"
};

struct Manifest {
  std::int64_t schema_version = 0;  // "schemaVersion"
  std::string media_type;           // "mediaType"
  Descriptor config;                // "config"
  std::vector<Descriptor> layers;   // "layers"
  std::map<std::string, std::string> annotations;  // "annotations"
  std::optional<Descriptor> subject;               // "subject"
};

// The raw bytes as an image manifest. Fails on bytes that are no JSON
// object, members of the wrong type and digests that do not parse.
errors::Result<Manifest> ParseManifest(std::string_view raw);

// The image configuration members that this system reads.
struct ConfigFile {
  std::string architecture;  // "architecture"
  std::string os;            // "os"
  struct RootFS {
    std::string type;                   // "type"
    std::vector<digest::Digest> diff_ids;  // "diff_ids"
  } rootfs;                             // "rootfs"
};
errors::Result<ConfigFile> ParseConfigFile(std::string_view raw);

// A layer of an image, stored or remote. Streams are the caller's to close.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual errors::Result<digest::Digest> Digest() const = 0;
  virtual errors::Result<digest::Digest> DiffID() const = 0;
  virtual errors::Result<std::unique_ptr<io::ReadCloser>> Compressed() const = 0;
  virtual errors::Result<std::unique_ptr<io::ReadCloser>> Uncompressed() const = 0;
  virtual errors::Result<std::int64_t> Size() const = 0;
  virtual errors::Result<std::string> MediaType() const = 0;
};

}  // namespace oci
