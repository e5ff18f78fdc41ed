/*
 * Gives client tests a private world and ways to inspect it from outside. ClientFixture builds it
 * in order: a scratch directory, an environment pointing into it, then a client whose logger
 * appends to a shared SafeWriter. Tests feed the client streams from MakeTar, decode its progress
 * output with ParseLines, and check results through Index and ExpectStoreConsistent, which read
 * the store's files directly instead of asking the client. Helpers that return a value report
 * problems as non-fatal test failures and carry on with what they have.
 */
#pragma once
// Test helpers for the distribution client: a client over a scratch store
// with its log captured, progress lines read back, model tar streams made
// with GNU tar, and checks of the store's files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "pkg/distribution/digest/digest.h"
#include "pkg/distribution/distribution/client.h"
#include "tests/support/testutil.h"
#include "pkg/json/reader.h"
#include "pkg/logging/logging.h"

namespace disttest {

// Collects writes from several threads.
class SafeWriter final : public io::Writer {
 public:
  // Each call is appended whole under the lock, so text from different threads may alternate but
  // never mixes inside one write.
  errors::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    out_.append(data);
    return data.size();
  }
  // Returns a copy made under the lock, so a test can examine it while other threads keep writing.
  std::string Text() const {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  mutable std::mutex mu_;
  std::string out_;
};

// A writer that refuses every write (a client that went away).
class FailingWriter final : public io::Writer {
 public:
  // Fails even for empty data, so a caller meets the error at its first write.
  errors::Result<size_t> Write(std::string_view) override { return errors::Fail(errors::New("broken pipe")); }
};

// Makes a directory immutable (even root cannot create files in it) until
// destroyed; ok() is false where the file system does not support it.
class Immutable {
 public:
  // The shell command's exit status decides ok(); tests must check it before relying on the
  // directory refusing new files.
  explicit Immutable(std::string dir) : dir_(std::move(dir)) {
    ok_ = testutil::Sh("chattr +i " + testutil::ShQuote(dir_) + " 2>/dev/null") == 0;
  }
  // The flag has to be cleared before the directory can be deleted, so an Immutable must be
  // destroyed before the scratch directory that contains it. A local variable in a test body meets
  // this, because fixture members outlive it.
  ~Immutable() {
    if (ok_) testutil::Sh("chattr -i " + testutil::ShQuote(dir_));
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// One decoded progress line; layer_id comes from the nested "layer" object's "ID" key.
struct Line {
  std::string type, message;
  std::uint64_t total = 0, pulled = 0;
  std::string layer_id;
};

// Empty text gives no lines. A line that is not a JSON object is recorded as a failure and
// skipped, while later lines are still decoded; a missing key makes at() throw.
inline std::vector<Line> ParseLines(const std::string& text) {
  std::vector<Line> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "progress text does not end in a newline: " << text;
    // Without this break, npos + 1 would wrap to 0 and the loop would start again from the
    // beginning forever.
    if (nl == std::string::npos) break;
    auto v = json::Parse(text.substr(pos, nl - pos));
    EXPECT_TRUE(v && v->is_object()) << text.substr(pos, nl - pos);
    if (v && v->is_object()) {
      const auto& o = v->as_object();
      Line l;
      l.type = std::string(o.at("type").as_string());
      l.message = std::string(o.at("message").as_string());
      // to_number converts from whichever numeric kind the parser stored and throws if the value
      // does not fit, for example a negative one.
      l.total = o.at("total").to_number<std::uint64_t>();
      l.pulled = o.at("pulled").to_number<std::uint64_t>();
      l.layer_id = std::string(o.at("layer").as_object().at("ID").as_string());
      out.push_back(std::move(l));
    }
    pos = nl + 1;
  }
  return out;
}

// A logger writing into out.
inline std::shared_ptr<logging::Logger> NewLogger(std::shared_ptr<io::Writer> out) {
  logging::Options o;
  o.out = std::move(out);
  o.level = logging::DebugLevel;
  return logging::New(o);
}

// Credentials and configuration come from an empty scratch directory only.
inline void IsolateCredentials(const std::string& dir) {
  ::setenv("VORNIK_CONFIG", dir.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("VORNIK_AUTH_CONFIG");
  ::unsetenv("REGISTRY_AUTH_FILE");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Base for tests that need a working client. Logs from every client made through MakeClient end up
// in the same buffer, which Logs() returns.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp / "config");
    // Must come before MakeClient so that the client is constructed under the redirected
    // environment. The variables are process-wide, so each test's SetUp points them at its own
    // directory.
    IsolateCredentials(tmp / "config");
    client = MakeClient();
  }

  // Can be called again within a test to open a second client on the same store. Extra options are
  // placed after the defaults; a construction failure is recorded and yields nullptr.
  std::unique_ptr<distribution::Client> MakeClient(std::vector<distribution::Option> extra = {}) {
    std::vector<distribution::Option> opts{
        distribution::WithStoreRootPath(Root()),
        distribution::WithLogger(NewLogger(logs)),
    };
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = distribution::NewClient(std::move(opts));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  std::string Root() const { return tmp / "store"; }
  std::string BlobPath(const std::string& d) const {
    // A digest that does not parse gives a path ending in "?", so an existence check on it fails
    // instead of the helper crashing.
    auto parsed = digest::Parse(d);
    return Root() + "/blobs/sha256/" + (parsed ? parsed->hex : std::string("?"));
  }
  std::string Logs() const { return logs->Text(); }

  // The index as (id, tags) pairs.
  std::vector<std::pair<std::string, std::vector<std::string>>> Index() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    auto v = json::Parse(testutil::ReadFile(Root() + "/models.json"));
    EXPECT_TRUE(v && v->is_object());
    if (!v || !v->is_object()) return out;
    const auto& models = v->as_object().at("models");
    // A null "models" value is accepted as an empty index.
    if (models.is_null()) return out;
    for (const auto& m : models.as_array()) {
      std::vector<std::string> tags;
      // Tags that are null rather than an array leave the entry with an empty tag list.
      if (const auto& t = m.as_object().at("tags"); t.is_array())
        for (const auto& s : t.as_array()) tags.emplace_back(s.as_string());
      out.emplace_back(std::string(m.as_object().at("id").as_string()), std::move(tags));
    }
    return out;
  }

  // Every index entry has its manifest and blobs; every blob hashes to its
  // name; no temporary blob file is left.
  void ExpectStoreConsistent() const {
    // ASSERT is usable here because the function returns void. Blobs that no index entry refers to
    // are not reported.
    auto v = json::Parse(testutil::ReadFile(Root() + "/models.json"));
    ASSERT_TRUE(v && v->is_object()) << "models.json does not parse";
    const auto& models = v->as_object().at("models");
    if (!models.is_null()) {
      for (const auto& m : models.as_array()) {
        std::string id(m.as_object().at("id").as_string());
        // substr(7) drops the "sha256:" prefix, leaving the hex used as the file name.
        EXPECT_TRUE(testutil::Exists(Root() + "/manifests/sha256/" + id.substr(7))) << "manifest of " << id;
        if (const auto& files = m.as_object().at("files"); files.is_array()) {
          for (const auto& f : files.as_array()) {
            EXPECT_TRUE(testutil::Exists(BlobPath(std::string(f.as_string())))) << "blob " << f << " of " << id;
          }
        }
      }
    }
    std::string blobs = Root() + "/blobs/sha256";
    // A store without a blob directory is accepted, since there is nothing to hash.
    if (!std::filesystem::exists(blobs)) return;
    for (const auto& e : std::filesystem::directory_iterator(blobs)) {
      std::string name = e.path().filename();
      EXPECT_EQ(name.find(".incomplete"), std::string::npos) << "left behind: " << name;
      EXPECT_EQ(digest::FromBytes(testutil::ReadFile(e.path())).hex, name) << "blob content differs from its name";
    }
  }

  // Declaration order matters: tmp is initialised from tmpdir, and destruction runs in reverse, so
  // the client goes first, while its log buffer and store directory still exist.
  testutil::TempDir tmpdir;
  std::filesystem::path tmp{tmpdir.path()};
  std::shared_ptr<SafeWriter> logs = std::make_shared<SafeWriter>();
  std::unique_ptr<distribution::Client> client;
};

// A model config that names the layers' diff IDs, as pulls need.
inline std::string ConfigFor(const std::vector<std::string>& layer_contents, const std::string& format = "gguf",
                             const std::string& size = "1.2 MB") {
  // Takes layer contents, not digests, and hashes each one as given, so a diff ID equals the
  // layer's digest only for uncompressed layers. Format and size are inserted without JSON
  // escaping.
  std::string ids;
  for (size_t i = 0; i < layer_contents.size(); ++i) {
    if (i) ids += ",";
    ids += "\"" + digest::FromBytes(layer_contents[i]).String() + "\"";
  }
  return R"({"config":{"format":")" + format + R"(","size":")" + size +
         R"("},"descriptor":{"created":"2025-01-02T03:04:05Z"},"rootfs":{"type":"rootfs","diff_ids":[)" + ids + "]}}";
}

// The generated stream together with the identifiers a test expects to see after loading it;
// layer_digests follows the order of the layers passed in.
struct TarModel {
  std::string tar;  // the stream
  std::string id;
  std::string raw_manifest;
  std::vector<std::string> layer_digests;
  std::string config_digest;
};

// A model tar stream written by GNU tar: the blobs under "blobs/sha256/",
// then "manifest.json".
inline TarModel MakeTar(const std::string& work, const std::vector<std::pair<std::string, std::string>>& layers,
                        std::string config = {}) {
  // Each layer is a pair of media type and contents. An empty config is replaced by one from
  // ConfigFor, whose diff IDs match these layers.
  std::vector<std::string> contents;
  for (const auto& l : layers) contents.push_back(l.second);
  if (config.empty()) config = ConfigFor(contents);
  TarModel t;
  t.config_digest = digest::FromBytes(config).String();
  std::string layer_json;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string d = digest::FromBytes(layers[i].second).String();
    t.layer_digests.push_back(d);
    if (i) layer_json += ",";
    layer_json += R"({"mediaType":")" + layers[i].first + R"(","size":)" + std::to_string(layers[i].second.size()) +
                  R"(,"digest":")" + d + "\"}";
  }
  t.raw_manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{)"
                   R"("mediaType":"application/vnd.vornik.ai.model.config.v0.1+json","size":)" +
                   std::to_string(config.size()) + R"(,"digest":")" + t.config_digest + R"("},"layers":[)" +
                   layer_json + "]}";
  // The ID hashes the exact manifest bytes that are written below, so even a whitespace change in
  // the literal would alter it.
  t.id = digest::FromBytes(t.raw_manifest).String();
  // Clears leftovers from an earlier call with the same work path, which tar would otherwise pack
  // as well.
  std::filesystem::remove_all(work);
  for (size_t i = 0; i < layers.size(); ++i)
    testutil::WriteFile(work + "/blobs/sha256/" + t.layer_digests[i].substr(7), layers[i].second);
  testutil::WriteFile(work + "/blobs/sha256/" + t.config_digest.substr(7), config);
  testutil::WriteFile(work + "/manifest.json", t.raw_manifest);
  // The archive sits beside the work directory, not in it. The argument order puts the blobs ahead
  // of the manifest in the stream.
  std::string out = work + ".tar";
  int rc = testutil::Sh("tar --format=gnu -cf " + testutil::ShQuote(out) + " -C " + testutil::ShQuote(work) +
                        " blobs manifest.json");
  EXPECT_EQ(rc, 0) << "GNU tar failed";
  t.tar = testutil::ReadFile(out);
  return t;
}

}  // namespace disttest
