/*
 * Builds small OCI-style models in memory and writes them into a LocalStore. Layers and config are
 * hashed first, their digests and sizes go into a manifest string, and the hash of that string
 * becomes the model id, so a changed layer or config gives a new id. Put writes the layers, then
 * the config, and the manifest last, once everything it refers to is stored.
 */
#pragma once
// Test helper: models put into a store through WriteBlob and WriteManifest.

#include <string>
#include <vector>

#include "pkg/distribution/internal/store/store.h"

namespace storetest {

struct TestLayer {
  std::string media_type;
  std::string content;
};

struct TestModel {
  std::string raw_manifest;
  std::string raw_config;
  std::string id;                    // "sha256:<hex of raw_manifest>"
  std::vector<std::string> layer_digests;
  std::string config_digest;
};

// Each layer is {media type, {digest, size}}. The strings are pasted in without JSON escaping, so
// callers pass text that needs none. An empty list gives "layers":[].
inline std::string ManifestFor(const std::string& config_digest, size_t config_size,
                               const std::vector<std::pair<std::string, std::pair<std::string, size_t>>>& layers) {
  std::string m = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{"
                  "\"mediaType\":\"application/vnd.vornik.ai.model.config.v0.1+json\",\"size\":" +
                  std::to_string(config_size) + ",\"digest\":\"" + config_digest + "\"},\"layers\":[";
  for (size_t i = 0; i < layers.size(); ++i) {
    if (i) m += ",";
    m += "{\"mediaType\":\"" + layers[i].first + "\",\"size\":" + std::to_string(layers[i].second.second) +
         ",\"digest\":\"" + layers[i].second.first + "\"}";
  }
  return m + "]}";
}

inline TestModel MakeModel(const std::vector<TestLayer>& layers, const std::string& config_json) {
  TestModel t;
  t.raw_config = config_json;
  t.config_digest = digest::FromBytes(config_json).String();
  std::vector<std::pair<std::string, std::pair<std::string, size_t>>> descs;
  for (const auto& l : layers) {
    std::string d = digest::FromBytes(l.content).String();
    t.layer_digests.push_back(d);
    descs.push_back({l.media_type, {d, l.content.size()}});
  }
  // The order is fixed: the manifest embeds the config digest, and the id is the hash of the exact
  // manifest bytes.
  t.raw_manifest = ManifestFor(t.config_digest, config_json.size(), descs);
  t.id = digest::FromBytes(t.raw_manifest).String();
  return t;
}

// Stores the model's blobs, config and manifest; fails the test on error.
inline TestModel Put(store::LocalStore& s, const std::vector<TestLayer>& layers,
                     const std::string& config_json = R"({"config":{"format":"gguf","size":"1 MB"}})") {
  TestModel t = MakeModel(layers, config_json);
  for (size_t i = 0; i < layers.size(); ++i) {
    io::StringReader r(layers[i].content);
    // The string came from Digest::String() in MakeModel, so the parse result is dereferenced
    // without a check.
    auto st = s.WriteBlob(*digest::Parse(t.layer_digests[i]), r);
    if (!st) throw std::runtime_error(st.error().Message());
  }
  io::StringReader cr(t.raw_config);
  if (auto st = s.WriteBlob(*digest::Parse(t.config_digest), cr); !st) throw std::runtime_error(st.error().Message());
  if (auto st = s.WriteManifest(*digest::Parse(t.id), t.raw_manifest); !st) {
    throw std::runtime_error(st.error().Message());
  }
  return t;
}

}  // namespace storetest
