#pragma once
// The model vocabulary shared by the store, the bundles, the registry and
// the service: media types, the model config, and the interfaces of a stored
// model, a model artifact and a runtime bundle.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pkg/distribution/digest/digest.h"
#include "pkg/distribution/oci/oci.h"
#include "pkg/errors/error.h"
#include "pkg/json/time.h"
#include "pkg/json/writer.h"

namespace types {

inline constexpr std::string_view kMediaTypeModelConfigV01 = "application/vnd.vornik.ai.model.config.v0.1+json";
inline constexpr std::string_view kMediaTypeGGUF = "application/vnd.vornik.ai.gguf.v3";
inline constexpr std::string_view kMediaTypeSafetensors = "application/vnd.vornik.ai.safetensors";
inline constexpr std::string_view kMediaTypeMultimodalProjector = "application/vnd.vornik.ai.mmproj";
inline constexpr std::string_view kMediaTypeChatTemplate = "application/vnd.vornik.ai.chat.template.jinja";
inline constexpr std::string_view kMediaTypeVLLMConfigArchive = "application/vnd.vornik.ai.vllm.config.tar";
inline constexpr std::string_view kMediaTypeDirTar = "application/vnd.vornik.ai.dir.tar";

// The weights format of a model config.
using Format = std::string;
inline constexpr std::string_view kFormatGGUF = "gguf";
inline constexpr std::string_view kFormatSafetensors = "safetensors";

// The model config; every member is left out of JSON when empty.
struct Config {
  Format format;                                  // "format"
  std::string quantization;                       // "quantization"
  std::string parameters;                         // "parameters"
  std::string architecture;                       // "architecture"
  std::string size;                               // "size"
  std::map<std::string, std::string> gguf;        // "gguf"
  std::map<std::string, std::string> safetensors;  // "safetensors"
  std::optional<std::uint64_t> context_size;      // "context_size"; absent differs from 0

  friend bool operator==(const Config&, const Config&) = default;
};

struct Descriptor {
  std::optional<json::Time> created;  // "created"
};

// The model config blob.
struct ConfigFile {
  Config config;          // "config"
  Descriptor descriptor;  // "descriptor"
  struct RootFS {
    std::string type;                      // "type"
    std::vector<digest::Digest> diff_ids;  // "diff_ids"
  } rootfs;                                // "rootfs"
};

// Lenient readers: unknown members ignored, member names matched regardless
// of case; a member of the wrong type, a "created" that is no RFC 3339 time
// or a diff ID that is no sha256 digest fails.
errors::Result<Config> ReadConfig(const boost::json::value& v);
errors::Result<ConfigFile> ParseConfigFile(std::string_view raw);
// The config as one JSON object, members in declaration order, empty ones
// left out, map keys sorted.
void WriteConfig(json::Writer& w, const Config& c);

// A stored model.
class Model {
 public:
  virtual ~Model() = default;
  virtual errors::Result<std::string> ChatTemplatePath() const = 0;
  virtual errors::Result<types::Config> Config() const = 0;
  virtual errors::Result<std::string> ConfigArchivePath() const = 0;
  virtual errors::Result<types::Descriptor> Descriptor() const = 0;
  virtual errors::Result<std::vector<std::string>> GGUFPaths() const = 0;
  virtual errors::Result<std::string> ID() const = 0;
  virtual errors::Result<std::string> MMPROJPath() const = 0;
  virtual errors::Result<std::vector<std::string>> SafetensorsPaths() const = 0;
  virtual std::vector<std::string> Tags() const = 0;
};

// A model as an OCI artifact, stored or remote.
class ModelArtifact {
 public:
  virtual ~ModelArtifact() = default;
  virtual errors::Result<types::Config> Config() const = 0;
  virtual errors::Result<oci::ConfigFile> ConfigFile() const = 0;
  virtual errors::Result<digest::Digest> ConfigName() const = 0;
  virtual errors::Result<types::Descriptor> Descriptor() const = 0;
  virtual errors::Result<digest::Digest> Digest() const = 0;
  virtual errors::Result<std::string> ID() const = 0;
  virtual errors::Result<std::shared_ptr<oci::Layer>> LayerByDiffID(const digest::Digest& d) const = 0;
  virtual errors::Result<std::shared_ptr<oci::Layer>> LayerByDigest(const digest::Digest& d) const = 0;
  virtual errors::Result<std::vector<std::shared_ptr<oci::Layer>>> Layers() const = 0;
  virtual errors::Result<oci::Manifest> Manifest() const = 0;
  virtual errors::Result<std::string> MediaType() const = 0;
  virtual errors::Result<std::string> RawConfigFile() const = 0;
  virtual errors::Result<std::string> RawManifest() const = 0;
  virtual errors::Result<std::int64_t> Size() const = 0;
};

// Paths inside a model's runtime bundle; empty when the bundle has no such file.
class ModelBundle {
 public:
  virtual ~ModelBundle() = default;
  virtual std::string ChatTemplatePath() const = 0;
  virtual std::string GGUFPath() const = 0;
  virtual std::string MMPROJPath() const = 0;
  virtual std::string RootDir() const = 0;
  virtual types::Config RuntimeConfig() const = 0;
  virtual std::string SafetensorsPath() const = 0;
};

}  // namespace types
