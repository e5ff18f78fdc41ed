#pragma once
// A model artifact made from layers, with the config and manifest the test
// registry builds for them: what tests and benchmarks hand to a push.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/distribution/internal/partial/partial.h"
#include "pkg/distribution/oci/oci.h"
#include "pkg/distribution/types/types.h"
#include "tests/registry/registry.h"

namespace testregistry {

class LayeredModel final : public types::ModelArtifact {
 public:
  // descs[i] describes layers[i]; the config's diff IDs are their digests.
  LayeredModel(std::vector<std::shared_ptr<oci::Layer>> layers, const std::vector<oci::Descriptor>& descs)
      : layers_(std::move(layers)) {
    std::vector<digest::Digest> ids;
    for (const auto& d : descs) ids.push_back(d.digest);
    config_ = Registry::ModelConfig(ids);
    oci::Descriptor cd;
    cd.media_type = types::kMediaTypeModelConfigV01;
    cd.size = static_cast<std::int64_t>(config_.size());
    cd.digest = digest::FromBytes(config_);
    manifest_ = Registry::ModelManifest(cd, descs);
  }
  errors::Result<types::Config> Config() const override { return partial::Config(*this); }
  errors::Result<oci::ConfigFile> ConfigFile() const override { return oci::ParseConfigFile(config_); }
  errors::Result<digest::Digest> ConfigName() const override { return digest::FromBytes(config_); }
  errors::Result<types::Descriptor> Descriptor() const override { return partial::Descriptor(*this); }
  errors::Result<digest::Digest> Digest() const override { return digest::FromBytes(manifest_); }
  errors::Result<std::string> ID() const override { return partial::ID(*this); }
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDiffID(const digest::Digest& d) const override {
    return LayerByDigest(d);
  }
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDigest(const digest::Digest& d) const override {
    for (const auto& l : layers_) {
      if (auto ld = l->Digest(); ld && *ld == d) return l;
    }
    return errors::Fail(errors::New("layer not found"));
  }
  errors::Result<std::vector<std::shared_ptr<oci::Layer>>> Layers() const override { return layers_; }
  errors::Result<oci::Manifest> Manifest() const override { return oci::ParseManifest(manifest_); }
  errors::Result<std::string> MediaType() const override { return std::string(oci::kMediaTypeImageManifest); }
  errors::Result<std::string> RawConfigFile() const override { return config_; }
  errors::Result<std::string> RawManifest() const override { return manifest_; }
  errors::Result<std::int64_t> Size() const override { return static_cast<std::int64_t>(manifest_.size()); }

 private:
  std::vector<std::shared_ptr<oci::Layer>> layers_;
  std::string config_, manifest_;
};

}  // namespace testregistry
