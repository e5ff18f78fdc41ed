#pragma once
// Runtime bundles: a directory prepared from one stored model for an
// inference server. Weights, projector and chat template are hard links to
// the store's blobs under fixed names in "model"; archive layers are
// extracted there; "config.json" (written last) holds the model config.

#include <string>

#include "pkg/distribution/types/types.h"
#include "pkg/errors/error.h"
#include "pkg/io/io.h"

namespace bundle {

class Bundle final : public types::ModelBundle {
 public:
  std::string ChatTemplatePath() const override { return PathOf(chat_template_path_); }
  std::string GGUFPath() const override { return PathOf(gguf_file_); }
  std::string MMPROJPath() const override { return PathOf(mmproj_path_); }
  std::string RootDir() const override { return dir_; }
  types::Config RuntimeConfig() const override { return runtime_config_; }
  std::string SafetensorsPath() const override { return PathOf(safetensors_file_); }

 private:
  friend errors::Result<Bundle> Unpack(const std::string& dir, const types::Model& model);
  friend errors::Result<Bundle> Parse(const std::string& dir);
  std::string PathOf(const std::string& name) const;

  std::string dir_;
  std::string mmproj_path_;
  std::string gguf_file_;
  std::string safetensors_file_;
  types::Config runtime_config_;
  std::string chat_template_path_;
};

// Builds a bundle in dir (created when missing, expected empty). Layers are
// read when the model is also a types::ModelArtifact.
errors::Result<Bundle> Unpack(const std::string& dir, const types::Model& model);

// Reads back a bundle that Unpack wrote; fails for a missing, old-format or
// incomplete directory.
errors::Result<Bundle> Parse(const std::string& dir);

// Extracts an uncompressed tar stream below dest. Entries that would land
// outside dest fail the call; links and special files are skipped; a file
// entry replaces whatever is at its name (never writing through it).
errors::Status ExtractTarArchiveFromReader(io::Reader& r, const std::string& dest);

}  // namespace bundle
