#pragma once
// What every model offers, derived from its raw manifest, raw config and
// layers: the model ID, the config, and the paths of locally held layers by
// media type. The functions take any type with the needed operations, so
// stored and remote models share them.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/distribution/oci/oci.h"
#include "pkg/distribution/types/types.h"
#include "pkg/errors/error.h"
#include "pkg/io/io.h"

namespace partial {

// A layer held in a local file (a blob of the store).
class Layer final : public oci::Layer {
 public:
  Layer(std::string path, oci::Descriptor desc) : path_(std::move(path)), desc_(std::move(desc)) {}
  const std::string& Path() const { return path_; }
  const oci::Descriptor& Descriptor() const { return desc_; }

  // A stored layer counts as uncompressed: its diff ID is its digest.
  errors::Result<digest::Digest> Digest() const override { return desc_.digest; }
  errors::Result<digest::Digest> DiffID() const override { return desc_.digest; }
  // The file at Path, unchanged; the open error when it cannot be opened.
  errors::Result<std::unique_ptr<io::ReadCloser>> Compressed() const override;
  errors::Result<std::unique_ptr<io::ReadCloser>> Uncompressed() const override { return Compressed(); }
  errors::Result<std::int64_t> Size() const override { return desc_.size; }
  errors::Result<std::string> MediaType() const override { return desc_.media_type; }

 private:
  std::string path_;
  oci::Descriptor desc_;
};

// A file opened for reading, closed by Close or on destruction.
errors::Result<std::unique_ptr<io::ReadCloser>> OpenFile(const std::string& path);

template <class M>
concept WithRawManifest = requires(const M& m) {
  { m.RawManifest() } -> std::same_as<errors::Result<std::string>>;
};
template <class M>
concept WithRawConfigFile = requires(const M& m) {
  { m.RawConfigFile() } -> std::same_as<errors::Result<std::string>>;
};
template <class M>
concept WithLayers = WithRawConfigFile<M> && requires(const M& m) {
  { m.Layers() } -> std::same_as<errors::Result<std::vector<std::shared_ptr<oci::Layer>>>>;
};

namespace detail {
errors::Result<std::string> IDOf(const errors::Result<std::string>& raw_manifest);
errors::Result<types::ConfigFile> ConfigFileOf(const errors::Result<std::string>& raw_config);
errors::Result<types::Config> ConfigOf(const errors::Result<std::string>& raw_config);
errors::Result<types::Descriptor> DescriptorOf(const errors::Result<std::string>& raw_config);
errors::Result<std::vector<std::string>> PathsOf(const errors::Result<std::vector<std::shared_ptr<oci::Layer>>>& layers,
                                                 std::string_view media_type);
errors::Result<std::string> OnePathOf(const errors::Result<std::vector<std::shared_ptr<oci::Layer>>>& layers,
                                      std::string_view media_type, std::string_view what);
}  // namespace detail

// "sha256:" and the lower-case hex SHA-256 of the raw manifest.
errors::Result<std::string> ID(const WithRawManifest auto& m) { return detail::IDOf(m.RawManifest()); }

// The raw config decoded; "unmarshal : %w" when it does not decode.
errors::Result<types::ConfigFile> ConfigFile(const WithRawConfigFile auto& m) {
  return detail::ConfigFileOf(m.RawConfigFile());
}
errors::Result<types::Config> Config(const WithRawConfigFile auto& m) { return detail::ConfigOf(m.RawConfigFile()); }
errors::Result<types::Descriptor> Descriptor(const WithRawConfigFile auto& m) {
  return detail::DescriptorOf(m.RawConfigFile());
}

// Paths of the local layers of a media type, in layer order; a matching
// layer that is not local fails the call.
errors::Result<std::vector<std::string>> GGUFPaths(const WithLayers auto& m) {
  return detail::PathsOf(m.Layers(), types::kMediaTypeGGUF);
}
errors::Result<std::vector<std::string>> SafetensorsPaths(const WithLayers auto& m) {
  return detail::PathsOf(m.Layers(), types::kMediaTypeSafetensors);
}
// The one layer of its kind; none or several fail.
errors::Result<std::string> MMPROJPath(const WithLayers auto& m) {
  return detail::OnePathOf(m.Layers(), types::kMediaTypeMultimodalProjector, "mmproj");
}
errors::Result<std::string> ChatTemplatePath(const WithLayers auto& m) {
  return detail::OnePathOf(m.Layers(), types::kMediaTypeChatTemplate, "chat template");
}
errors::Result<std::string> ConfigArchivePath(const WithLayers auto& m) {
  return detail::OnePathOf(m.Layers(), types::kMediaTypeVLLMConfigArchive, "config archive");
}

}  // namespace partial
