/*
 * Checks the local model store against real files in a temporary directory: reading models back,
 * writing blobs and manifests, building bundles, deleting, resetting and use by many threads. Most
 * tests open a store, fill it through Put or through WriteBlob followed by WriteManifest, then
 * compare what the store reports with the files under blobs, manifests, bundles and models.json.
 * Blobs have to be in place before the manifest that names them, because the store refuses a
 * manifest whose blobs are absent. Small readers, writers and an in-memory artifact stand in for
 * the network, so that failures, odd read sizes and slow transfers can be produced at will.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/distribution/internal/fsutil/fsutil.h"
#include "pkg/distribution/internal/partial/partial.h"
#include "pkg/distribution/internal/store/store.h"
#include "pkg/distribution/internal/store/testmodel.h"
#include "tests/support/testutil.h"
#include "pkg/distribution/tarball/reader.h"

namespace {

using storetest::Put;
using storetest::TestLayer;
using testutil::ShQuote;

// The expected error texts in the Model tests spell out the projector and template types in full,
// so a change to these strings has to be made there as well.
const std::string kGGUF = "application/vnd.vornik.ai.gguf.v3";
const std::string kMMPROJ = "application/vnd.vornik.ai.mmproj";
const std::string kTemplate = "application/vnd.vornik.ai.chat.template.jinja";

// Throws instead of asserting because the ASSERT macros work only in functions that return void.
// GoogleTest reports an exception that leaves a test body as a failure of that test.
std::unique_ptr<store::LocalStore> Open(const std::string& root) {
  auto s = store::LocalStore::New(root);
  if (!s) throw std::runtime_error(s.error().Message());
  return std::move(*s);
}

// Cuts the seven characters of "sha256:", so "sha256:ab12" gives "ab12". It is right only for
// sha256 digests; a longer algorithm name would leave part of the prefix in the result.
std::string Hex(const std::string& digest_text) { return digest_text.substr(7); }

// Two paths with the same inode on one file system are hard links to one file, which is how the
// tests tell a link from a copy and an untouched file from a rewritten one. lstat does not follow
// a symbolic link, so a link reports its own inode. The result is 0 on failure, so two absent
// paths compare equal.
ino_t Inode(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Returns paths relative to dir. An absent directory gives an empty list, because the iterator
// built with an error code starts at the end. Directories themselves are not listed, so "empty"
// here means no files at any depth, which also catches leftover temporary files.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it); ++it) {
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  // Directory iteration has no defined order; sorting makes the list comparable with a literal
  // one.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Model, FixtureModel) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  // The projector sits between the shards on purpose: the GGUF layers are numbers 0, 2 and 3, so a
  // lookup that assumed neighbouring layers would fail. The config also carries a field "extra",
  // which must not stop it from being parsed.
  auto t = Put(*s,
               {{kGGUF, "shard one"}, {kMMPROJ, "projector"}, {kGGUF, "shard two"}, {kGGUF, "shard three"}},
               R"({"config":{"format":"gguf","size":"3 B","extra":true},"descriptor":{"created":"2025-03-04T05:06:07Z"}})");
  ASSERT_TRUE(s->AddTags(t.id, {"ai/fixture"}));
  auto m = s->Read("ai/fixture");
  ASSERT_TRUE(m) << m.error().Message();
  const store::Model& model = **m;

  // The hash is taken from the manifest file on disk, so the ID is checked against the stored
  // bytes and not just against what Put returned.
  std::string manifest_file = dir / ("manifests/sha256/" + Hex(t.id));
  std::string sum = testutil::Sha256File(manifest_file);
  EXPECT_EQ("sha256:" + sum, *model.ID());
  EXPECT_EQ(*model.ID(), (*s->List())[0].id);
  EXPECT_EQ(model.Digest()->String(), t.id);
  // The size of a model is the byte length of its manifest, not the sum of its layers.
  EXPECT_EQ(*model.Size(), static_cast<std::int64_t>(t.raw_manifest.size()));
  EXPECT_EQ(model.Tags(), std::vector<std::string>{"ai/fixture"});
  EXPECT_EQ(*model.RawManifest(), t.raw_manifest);
  EXPECT_EQ(*model.MediaType(), "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(model.ConfigName()->String(), t.config_digest);

  auto gguf = model.GGUFPaths();
  ASSERT_TRUE(gguf);
  std::vector<std::string> want;
  // Shard paths must come back in manifest order, not sorted by hash.
  for (int i : {0, 2, 3}) want.push_back(dir / ("blobs/sha256/" + Hex(t.layer_digests[i])));
  EXPECT_EQ(*gguf, want);
  EXPECT_EQ(testutil::ReadFile((*gguf)[1]), "shard two");
  EXPECT_TRUE(model.SafetensorsPaths()->empty());
  EXPECT_EQ(*model.MMPROJPath(), dir / ("blobs/sha256/" + Hex(t.layer_digests[1])));
  // With no matching layer, a getter for a single path fails, while a getter for a list, as for
  // safetensors above, succeeds with an empty list.
  EXPECT_EQ(model.ChatTemplatePath().error().Message(),
            "model does not contain any layer of type \"application/vnd.vornik.ai.chat.template.jinja\"");

  auto cfg = model.Config();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->size, "3 B");
  // The config has no context_size, and that must stay distinguishable from a value of 0, which
  // CountRulesAndDamagedConfig covers.
  EXPECT_FALSE(cfg->context_size);
  EXPECT_EQ(json::FormatRFC3339Nano(*model.Descriptor()->created), "2025-03-04T05:06:07Z");
  EXPECT_EQ(model.ConfigFile().error().Message(), "invalid for model");

  // These layers are stored uncompressed, so the digest and the diff ID are the same value and
  // both lookups must end at the same layer object.
  auto d = *digest::Parse(t.layer_digests[2]);
  auto by_digest = model.LayerByDigest(d);
  auto by_diff = model.LayerByDiffID(d);
  ASSERT_TRUE(by_digest && by_diff);
  EXPECT_EQ(by_digest->get(), by_diff->get());
  auto stream = (*by_digest)->Uncompressed();
  ASSERT_TRUE(stream);
  EXPECT_EQ(*io::ReadAll(**stream), "shard two");
  digest::Digest absent{"sha256", std::string(64, '0')};
  EXPECT_EQ(model.LayerByDigest(absent).error().Message(), "layer with digest " + absent.String() + " not found");
}

// The two local types offer nothing but RawManifest, so partial::ID can depend on no other method.
// The ID hashes the bytes as they are, without parsing or normalizing the JSON, and an error from
// RawManifest is passed on behind the prefix "get digest: ".
TEST(Model, IDIsTheDigestOfTheExactManifestBytes) {
  struct Raw {
    std::string raw;
    errors::Result<std::string> RawManifest() const { return raw; }
  };
  struct Failing {
    errors::Result<std::string> RawManifest() const { return errors::Fail(errors::New("gone")); }
  };
  // Two manifests that differ only in white space are two models.
  Raw compact{R"({"schemaVersion":2})"}, spaced{R"({"schemaVersion": 2})"};
  EXPECT_NE(*partial::ID(compact), *partial::ID(spaced));
  EXPECT_EQ(*partial::ID(compact), "sha256:" + digest::FromBytes(compact.raw).hex);
  EXPECT_EQ(partial::ID(Failing{}).error().Message(), "get digest: gone");
}

// A projector path needs exactly one layer, so two are an error that gives the count, whereas GGUF
// paths may number zero.
TEST(Model, CountRulesAndDamagedConfig) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto two = Put(*s, {{kGGUF, "w"}, {kMMPROJ, "p1"}, {kMMPROJ, "p2"}}, R"({"config":{"context_size":0}})");
  auto m = *s->Read(two.id);
  EXPECT_EQ(m->MMPROJPath().error().Message(),
            "found 2 files of type \"application/vnd.vornik.ai.mmproj\", expected exactly 1");
  // An explicit 0 in the config is kept as a set value, not turned into "absent".
  EXPECT_EQ(m->Config()->context_size, std::optional<std::uint64_t>(0));

  // The config is valid JSON, but "gguf" holds a list where the config type cannot take one. Put
  // still stores it, and paths still work because they come from the layers; only the calls that
  // parse the config fail.
  auto none = Put(*s, {{kTemplate, "t"}}, R"({"config":{"gguf":["list"]}})");
  auto n = *s->Read(none.id);
  EXPECT_TRUE(n->GGUFPaths()->empty());
  auto cfg = n->Config();
  ASSERT_FALSE(cfg);
  // rfind with position 0 is a test for a prefix. The text after it comes from the JSON parser, so
  // it is printed on failure but not compared.
  EXPECT_EQ(cfg.error().Message().rfind("config file: unmarshal : ", 0), 0u) << cfg.error().Message();
  EXPECT_EQ(n->Descriptor().error().Message().rfind("config file: unmarshal : ", 0), 0u);
}

TEST(Model, ReadFirstOfSeveralMatches) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto a = Put(*s, {{kGGUF, "a"}});
  auto b = Put(*s, {{kGGUF, "b"}});
  ASSERT_TRUE(s->AddTags(a.id, {"ai/a"}));
  ASSERT_TRUE(s->AddTags(b.id, {"ai/b"}));
  // Both entries match the reference "ai/x@<id of b>" only by digest; here
  // a digest reference names b while the tag names a.
  EXPECT_EQ(*(*s->Read("ai/whatever@" + b.id))->ID(), b.id);
  auto missing = s->Read("ai/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(store::ErrModelNotFound));
  // Hand-edit the index so both entries hold one tag: the first wins.
  std::string idx = testutil::ReadFile(dir / "models.json");
  // Six is the length of "ai/b" with its two quotes. If the text were not in the index, find would
  // return npos and replace would throw, so the test cannot go on with an unedited file.
  idx.replace(idx.find("\"ai/b\""), 6, "\"ai/a\"");
  testutil::WriteFile(dir / "models.json", idx);
  EXPECT_EQ(*(*s->Read("ai/a"))->ID(), a.id);
}

// A reader that must not be read.
class Untouchable final : public io::Reader {
 public:
  // Records the failure without stopping the test, then reports the end of the stream so that the
  // caller can finish instead of reading for ever.
  errors::Result<size_t> Read(std::span<char>) override {
    ADD_FAILURE() << "read";
    return errors::Fail(io::ErrEOF);
  }
};

// Gives data, then fails.
class Broken final : public io::Reader {
 public:
  explicit Broken(std::string data) : data_(std::move(data)) {}
  // The first call gives as much of the data as fits in the buffer and drops the rest; each later
  // call fails. It therefore suits data shorter than the caller's buffer.
  errors::Result<size_t> Read(std::span<char> buf) override {
    if (done_) return errors::Fail(errors::New("connection reset"));
    done_ = true;
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    return n;
  }

 private:
  std::string data_;
  bool done_ = false;
};

// The blocks share one store and the first three share one digest, so their order matters: both
// failed writes must leave nothing behind before the good write, and the last read-free write
// needs the blob from it.
TEST(WriteBlob, Outcomes) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto d = digest::FromBytes("content");
  std::string path = dir / ("blobs/sha256/" + d.hex);
  {
    // "cont" is a true prefix of "content", so only the read error shows that the blob is
    // incomplete. The partial file must be gone afterwards, under its final name or under another.
    Broken r("cont");
    auto st = s->WriteBlob(d, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "copy blob \"" + d.String() + "\" to store: connection reset");
    EXPECT_TRUE(FilesUnder(dir / "blobs").empty());
  }
  {
    // The stream ends normally here, so the mismatch can be found only after all bytes are hashed.
    // The file must not appear under the digest it fails to match.
    io::StringReader r("tampered");
    auto st = s->WriteBlob(d, r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), store::ErrDigestMismatch)) << st.error().Message();
    EXPECT_TRUE(FilesUnder(dir / "blobs").empty());
  }
  {
    io::StringReader r("content");
    ASSERT_TRUE(s->WriteBlob(d, r));
    EXPECT_EQ(testutil::ReadFile(path), "content");
    EXPECT_EQ(FilesUnder(dir / "blobs"), std::vector<std::string>{"sha256/" + d.hex});
    // A blob that already exists is accepted without reading the stream. Callers that pass a
    // shared stream have to cope with data left unread.
    Untouchable u;
    EXPECT_TRUE(s->WriteBlob(d, u));
  }
  {
    // Upper-case hex is accepted by the path rules and checked case-blind.
    auto e = digest::FromBytes("other");
    std::string upper = e.hex;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    io::StringReader r("other");
    EXPECT_TRUE(s->WriteBlob({"sha256", upper}, r));
    // The file keeps the spelling of the digest it was given, so the name on disk is upper case;
    // only the comparison of hashes ignores case.
    EXPECT_TRUE(testutil::Exists(dir / ("blobs/sha256/" + upper)));
  }
  {
    auto e = digest::FromBytes("long");
    // The hash function follows the algorithm named in the digest, so a sha512 digest has to be
    // verified with sha512.
    auto h = digest::Hasher::New("sha512");
    h->Write("long");
    io::StringReader r("long");
    EXPECT_TRUE(s->WriteBlob(h->Sum(), r));
  }
}

// Yields its data in reads of irregular small sizes, as a socket does;
// fails instead of ending when fail_at is reached.
class Trickle final : public io::Reader {
 public:
  // Keeps a reference to the data, so the string must outlive the reader. Without fail_at the
  // limit is npos, which the position never reaches.
  Trickle(const std::string& d, size_t fail_at = std::string::npos) : d_(d), fail_at_(fail_at) {}
  errors::Result<size_t> Read(std::span<char> buf) override {
    // Tested before the normal end, so a fail_at equal to the data size gives an error instead of
    // a clean end.
    if (pos_ >= fail_at_) return errors::Fail(errors::New("connection reset"));
    if (pos_ >= d_.size()) return errors::Fail(io::ErrEOF);
    static constexpr size_t kSizes[] = {1, 7, 1500, 16384, 65537, 3};
    // Takes the smallest of the buffer space, the next size in the cycle, the data left and the
    // distance to the failure point. With a large buffer the first reads end at positions 1, 8 and
    // 1508. The checks above keep the last two terms above zero.
    size_t n = std::min({buf.size(), kSizes[reads_++ % std::size(kSizes)], d_.size() - pos_, fail_at_ - pos_});
    std::copy_n(d_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  const std::string& d_;
  size_t fail_at_;
  size_t pos_ = 0, reads_ = 0;
};

TEST(WriteBlob, SmallReadsAcrossManyBuffers) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  // Several times the copy's buffer size, not a multiple of it.
  std::string data;
  // Adds numbers until there are at least 5242893 bytes. The text "0,7919,15838," keeps changing,
  // so a buffer that was lost, repeated or written out of order would change the hash; a constant
  // fill could hide it.
  for (std::uint64_t i = 0; data.size() < (5u << 20) + 13; ++i) data += std::to_string(i * 7919) + ",";
  auto d = digest::FromBytes(data);
  {
    Trickle r(data, 3u << 20);  // fails in the middle of a buffer
    auto st = s->WriteBlob(d, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "copy blob \"" + d.String() + "\" to store: connection reset");
    EXPECT_TRUE(FilesUnder(dir / "blobs").empty());
  }
  Trickle r(data);
  auto updates = std::make_shared<progress::UpdateChan>(1);
  std::int64_t last = -1;
  // Drains the channel while the blob is copied, and stops when Recv gives nothing after Close.
  // The variable last is written only by this thread and read after join, so it needs no lock.
  std::thread reporter([&] {
    while (auto u = updates->Recv(ctx::Context::Background())) last = u->complete;
  });
  progress::Reader counted(r, updates);
  auto st = s->WriteBlob(d, counted);
  // Close has to come before join, or the reporter would wait for updates for ever. Both come
  // before the assertion on st, because returning with a joinable thread would terminate the
  // process.
  updates->Close();
  reporter.join();
  ASSERT_TRUE(st) << st.error().Message();
  std::string path = dir / ("blobs/sha256/" + d.hex);
  EXPECT_EQ(testutil::ReadFile(path), data);
  // Hashes the file with an outside tool, so an error in the library's own hasher cannot hide
  // itself. The cut keeps the 64 hex digits and drops the file name.
  EXPECT_EQ(testutil::ShOut("sha256sum " + ShQuote(path) + " | cut -c1-64"), d.hex + "\n");
  EXPECT_EQ(counted.Total(), static_cast<std::int64_t>(data.size()));
  // The end of the stream is the last update, and it is always delivered.
  EXPECT_EQ(last, static_cast<std::int64_t>(data.size()));
}

TEST(Store, RootUnderARegularFileFailsToOpen) {
  testutil::TempDir dir;
  const std::string file = dir.path() + "/plain";
  { std::ofstream(file) << "x"; }
  // The layout and index cannot be seen there (ENOTDIR): opening must fail
  // instead of handing out a store whose every operation fails.
  auto s = store::LocalStore::New(file + "/models");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("initializing"), std::string::npos) << s.error().Message();
}

TEST(Store, RelativeRoot) {
  testutil::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The working directory belongs to the whole process, so the test has to go back at the end;
  // later tests would otherwise run inside a removed directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (std::string root : {".", "./rel//store/"}) {
    auto s = Open(root);
    // RootPath returns the text it was given, while BlobPath returns the cleaned form of the
    // joined path, so the doubled and trailing slashes of the second root are gone there.
    EXPECT_EQ(s->RootPath(), root);
    auto t = Put(*s, {{kGGUF, "w " + root}});
    EXPECT_EQ(*s->BlobPath(*digest::Parse(t.layer_digests[0])),
              fsutil::CleanPath(root + "/blobs/sha256/" + Hex(t.layer_digests[0])));
    auto b = s->BundleForModel(t.id);
    ASSERT_TRUE(b) << b.error().Message();
    // Reading the content, not just comparing a path, shows that a bundle built from a relative
    // root holds a usable file.
    EXPECT_EQ(testutil::ReadFile((*b)->GGUFPath()), "w " + root);
  }
  ASSERT_EQ(::chdir(old), 0);
}

TEST(WriteBlob, UnsafeHashesTouchNothing) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  const std::string h64(64, 'a');
  struct Case {
    digest::Digest d;
    std::string error;
  };
  // The traversal case swaps six characters for "../../", also six long, so its length is still 64
  // and only the check of the characters can refuse it. The case before it is one digit short. The
  // last one puts the path into the algorithm instead of the hash.
  const Case cases[] = {
      {{"md5", h64}, "check blob existence: get blob path: unsafe hash: invalid hash algorithm: \"md5\" not in allowlist"},
      {{"sha256", h64.substr(1)},
       "check blob existence: get blob path: unsafe hash: invalid hash hex: contains non-hexadecimal characters or "
       "invalid length"},
      {{"sha256", "../../" + h64.substr(6)},
       "check blob existence: get blob path: unsafe hash: invalid hash hex: contains non-hexadecimal characters or "
       "invalid length"},
      {{"../x", h64}, "check blob existence: get blob path: unsafe hash: invalid hash algorithm: \"../x\" not in allowlist"},
  };
  for (const auto& c : cases) {
    Untouchable u;
    auto st = s->WriteBlob(c.d, u);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // The refusal comes before any directory is made, so even an empty blobs directory would fail
  // here.
  EXPECT_FALSE(testutil::Exists(dir / "blobs"));
}

TEST(WriteManifest, RefusesMissingBlobsAndKeepsEntries) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  // MakeModel only prepares digests and raw bytes; unlike Put it stores nothing, which lets the
  // test choose the blobs that exist.
  auto t = storetest::MakeModel({{kGGUF, "first"}, {kGGUF, "second"}}, "{}");
  io::StringReader first("first");
  // Only the first layer is written. The config blob is absent too, yet the error is expected to
  // name the second layer.
  ASSERT_TRUE(s->WriteBlob(*digest::Parse(t.layer_digests[0]), first));
  std::string before = testutil::ReadFile(dir / "models.json");
  auto st = s->WriteManifest(*digest::Parse(t.id), t.raw_manifest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "missing blob \"" + t.layer_digests[1] + "\" for manifest - refusing to write unless all blobs exist");
  EXPECT_FALSE(testutil::Exists(dir / ("manifests/sha256/" + Hex(t.id))));
  EXPECT_EQ(testutil::ReadFile(dir / "models.json"), before);

  auto again = Put(*s, {{kGGUF, "first"}, {kGGUF, "second"}}, "{}");
  ASSERT_TRUE(s->AddTags(again.id, {"ai/kept"}));
  // Writing the manifest of a known model again must neither add a second entry nor clear the tags
  // of the first.
  ASSERT_TRUE(s->WriteManifest(*digest::Parse(again.id), again.raw_manifest));
  auto list = *s->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].tags, std::vector<std::string>{"ai/kept"});
  EXPECT_FALSE(s->WriteManifest(*digest::Parse(again.id), "not json"));
}

// Writes a tree with GNU tar and loads it the way the load endpoint does.
TEST(Store, ModelFromGNUTarThroughTheReader) {
  testutil::TempDir dir;
  auto s = Open(dir / "store");
  // This model has the same weights but another template, so the two models share exactly the
  // weights blob. The checks after the delete below rely on that.
  auto shared = Put(*s, {{kGGUF, "shared weights"}, {kTemplate, "{{ other }}"}});

  std::string tree = dir / "tree";
  auto t = storetest::MakeModel({{kGGUF, "shared weights"}, {kTemplate, "{{ messages }}"}},
                                R"({"config":{"format":"gguf","context_size":2048}})");
  testutil::WriteFile(tree + "/blobs/sha256/" + Hex(t.layer_digests[0]), "shared weights");
  testutil::WriteFile(tree + "/blobs/sha256/" + Hex(t.layer_digests[1]), "{{ messages }}");
  testutil::WriteFile(tree + "/blobs/sha256/" + Hex(t.config_digest), t.raw_config);
  testutil::WriteFile(tree + "/manifest.json", t.raw_manifest);
  // The manifest goes first in the archive, so the reader has to keep it until it is asked for
  // after the loop. Naming the directory blobs also adds entries for directories, which must not
  // be counted as blobs.
  ASSERT_EQ(testutil::Sh("cd " + ShQuote(tree) + " && tar --format=gnu -cf ../model.tar manifest.json blobs"), 0);

  auto f = testutil::ReadFile(dir / "model.tar");
  io::StringReader src(f);
  tarball::Reader tr(src);
  int blobs = 0;
  for (;;) {
    // Next moves to the next blob and returns its digest; the same reader then yields that blob's
    // bytes. Only the end of the archive may stop the loop, and any other error fails the test.
    auto d = tr.Next();
    if (!d) {
      ASSERT_TRUE(d.error().SameAs(io::ErrEOF)) << d.error().Message();
      break;
    }
    // The store already has the shared weights, so for that blob WriteBlob returns without
    // reading. Next must then skip the unread bytes by itself.
    ASSERT_TRUE(s->WriteBlob(*d, tr));
    ++blobs;
  }
  // Two layers and the config; the manifest is handed out separately.
  EXPECT_EQ(blobs, 3);
  auto manifest = tr.Manifest();
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->second.String(), t.id);
  ASSERT_TRUE(s->WriteManifest(manifest->second, manifest->first));

  auto m = s->Read(t.id);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Config()->context_size, std::optional<std::uint64_t>(2048));
  auto b = s->BundleForModel(t.id);
  ASSERT_TRUE(b) << b.error().Message();
  std::string blob = dir / ("store/blobs/sha256/" + Hex(t.layer_digests[0]));
  // The same inode means that the bundle links to the blob, so large weights are not stored twice.
  EXPECT_EQ(Inode((*b)->GGUFPath()), Inode(blob));
  EXPECT_EQ(testutil::ReadFile((*b)->ChatTemplatePath()), "{{ messages }}");
  EXPECT_EQ((*b)->RootDir(), dir / ("store/bundles/sha256/" + Hex(t.id)));
  EXPECT_EQ((*b)->RuntimeConfig().context_size, std::optional<std::uint64_t>(2048));

  // Delete reports problems that do not stop it on standard output, so an empty capture shows that
  // each step went through.
  testing::internal::CaptureStdout();
  auto del = s->Delete(t.id);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(out, "");
  EXPECT_EQ(del->first, t.id);
  EXPECT_TRUE(testutil::Exists(blob));  // still used by the other model
  // The template and the config belong to the deleted model alone, so they go, while the weights
  // stay because the other manifest still names them.
  EXPECT_FALSE(testutil::Exists(dir / ("store/blobs/sha256/" + Hex(t.layer_digests[1]))));
  EXPECT_FALSE(testutil::Exists(dir / ("store/blobs/sha256/" + Hex(t.config_digest))));
  EXPECT_FALSE(testutil::Exists(dir / ("store/manifests/sha256/" + Hex(t.id))));
  EXPECT_FALSE(testutil::Exists((*b)->RootDir()));
  auto list = *s->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, shared.id);
}

TEST(Store, DeleteWarnsAndGoesOn) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto t = Put(*s, {{kGGUF, "w"}});
  ASSERT_TRUE(s->AddTags(t.id, {"ai/t"}));
  // Takes the manifest file away behind the store's back, so that one step of the delete must
  // fail. Delete has to warn, carry on and still drop the index entry, or the model could never be
  // removed.
  std::remove((dir / ("manifests/sha256/" + Hex(t.id))).c_str());
  testing::internal::CaptureStdout();
  auto del = s->Delete("ai/t");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(del) << del.error().Message();
  // Only the start is compared, since the reason after the colon comes from the failed removal.
  EXPECT_EQ(out.rfind("Warning: failed to remove manifest \"" + t.id + "\": ", 0), 0u) << out;
  EXPECT_EQ(del->second, std::vector<std::string>{"ai/t"});
  EXPECT_TRUE(s->List()->empty());
  EXPECT_TRUE(s->Delete("ai/t").error().SameAs(store::ErrModelNotFound));
}

TEST(Store, BundleRebuiltWhenIncomplete) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto t = Put(*s, {{kGGUF, "w"}});
  auto b = s->BundleForModel(t.id);
  ASSERT_TRUE(b) << b.error().Message();
  std::string root = (*b)->RootDir();
  // The inode serves as the identity of the built bundle: a rebuild would write a new config.json.
  ino_t config = Inode(root + "/config.json");
  // A lookup of a complete bundle changes nothing.
  ASSERT_TRUE(s->BundleForModel(t.id));
  EXPECT_EQ(Inode(root + "/config.json"), config);
  // Old format: no "model" directory.
  ASSERT_TRUE(fsutil::RemoveAll(root + "/model"));
  // A stray file shows whether the whole bundle directory is replaced. Merely adding the absent
  // model directory would leave it behind.
  testutil::WriteFile(root + "/stale", "x");
  auto again = s->BundleForModel(t.id);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(testutil::Exists(root + "/model/model.gguf"));
  EXPECT_FALSE(testutil::Exists(root + "/stale"));
  auto missing = s->BundleForModel("ai/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "find model content: model not found");
}

TEST(Store, Reset) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto t = Put(*s, {{kGGUF, "w"}});
  // Builds a bundle first, so that Reset has bundles to clear as well as blobs and manifests.
  ASSERT_TRUE(s->BundleForModel(t.id));
  ASSERT_TRUE(s->Reset());
  EXPECT_EQ(FilesUnder(dir.path()), (std::vector<std::string>{"layout.json", "models.json"}));
  // An emptied store keeps a valid index with an empty list, compared byte for byte including the
  // indentation.
  EXPECT_EQ(testutil::ReadFile(dir / "models.json"), "{\n  \"models\": []\n}");
}

// A remote-like artifact for Write: layers held in memory.
class MemLayer final : public oci::Layer {
 public:
  MemLayer(std::string content, std::string media_type, bool compressed = false)
      : content_(std::move(content)), media_type_(std::move(media_type)) {
    diff_id_ = digest::FromBytes(content_);
    // Nothing is really compressed. The "gz:" prefix just gives the layer a digest that differs
    // from its diff ID, as a compressed layer in a registry would have. The stream still yields
    // the plain content.
    digest_ = compressed ? digest::FromBytes("gz:" + content_) : diff_id_;
  }
  errors::Result<digest::Digest> Digest() const override { return digest_; }
  errors::Result<digest::Digest> DiffID() const override { return diff_id_; }
  errors::Result<std::unique_ptr<io::ReadCloser>> Compressed() const override { return Uncompressed(); }
  errors::Result<std::unique_ptr<io::ReadCloser>> Uncompressed() const override {
    // Counts opened streams in a const method, hence mutable. It is a plain int, to be read only
    // once the write has returned.
    ++opened;
    return std::unique_ptr<io::ReadCloser>(std::make_unique<io::StringReader>(content_));
  }
  errors::Result<std::int64_t> Size() const override { return static_cast<std::int64_t>(content_.size()); }
  errors::Result<std::string> MediaType() const override { return media_type_; }
  mutable int opened = 0;

 private:
  std::string content_, media_type_;
  digest::Digest digest_, diff_id_;
};

class MemArtifact final : public types::ModelArtifact {
 public:
  MemArtifact(std::vector<std::shared_ptr<MemLayer>> layers, std::string config) : config_(std::move(config)) {
    std::vector<std::pair<std::string, std::pair<std::string, size_t>>> descs;
    for (auto& l : layers) {
      layers_.push_back(l);
      // The manifest names each layer by its digest, not its diff ID. For a compressed layer the
      // two differ, and the failure test for Write relies on it.
      descs.push_back({*l->MediaType(), {l->Digest()->String(), static_cast<size_t>(*l->Size())}});
    }
    // Uses config_, since the parameter has been moved from by now. The same bytes feed ConfigName
    // and RawConfigFile, so the digest in the manifest always fits the config handed out.
    manifest_ = storetest::ManifestFor(digest::FromBytes(config_).String(), config_.size(), descs);
  }
  errors::Result<types::Config> Config() const override { return types::Config{}; }
  errors::Result<oci::ConfigFile> ConfigFile() const override { return oci::ConfigFile{}; }
  errors::Result<digest::Digest> ConfigName() const override { return digest::FromBytes(config_); }
  errors::Result<types::Descriptor> Descriptor() const override { return types::Descriptor{}; }
  errors::Result<digest::Digest> Digest() const override { return digest::FromBytes(manifest_); }
  errors::Result<std::string> ID() const override { return Digest()->String(); }
  // Both layer lookups fail on purpose; a Write that came to need them would be noticed here.
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDiffID(const digest::Digest&) const override {
    return errors::Fail(errors::New("unused"));
  }
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDigest(const digest::Digest&) const override {
    return errors::Fail(errors::New("unused"));
  }
  errors::Result<std::vector<std::shared_ptr<oci::Layer>>> Layers() const override { return layers_; }
  errors::Result<oci::Manifest> Manifest() const override { return oci::ParseManifest(manifest_); }
  errors::Result<std::string> MediaType() const override { return std::string(oci::kMediaTypeImageManifest); }
  errors::Result<std::string> RawConfigFile() const override { return config_; }
  errors::Result<std::string> RawManifest() const override { return manifest_; }
  errors::Result<std::int64_t> Size() const override { return static_cast<std::int64_t>(manifest_.size()); }

 private:
  std::string config_, manifest_;
  std::vector<std::shared_ptr<oci::Layer>> layers_;
};

class Collect final : public io::Writer {
 public:
  explicit Collect(bool fail = false) : fail_(fail) {}
  // Keeps each call as one entry, so the tests can count progress messages by counting the writes.
  errors::Result<size_t> Write(std::string_view d) override {
    if (fail_) return errors::Fail(errors::New("client went away"));
    lines.emplace_back(d);
    return d.size();
  }
  std::vector<std::string> lines;

 private:
  bool fail_;
};

TEST(Write, PulledModelWithProgress) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto l1 = std::make_shared<MemLayer>(std::string(3000, 'a'), kGGUF);
  auto l2 = std::make_shared<MemLayer>("tmpl", kTemplate);
  MemArtifact art({l1, l2}, R"({"config":{"format":"gguf"}})");
  Collect out;
  auto st = s->Write(art, {"ai/pulled"}, &out);
  ASSERT_TRUE(st) << st.error().Message();
  // Each layer arrives in one read: a line for that read and one for the
  // end of the stream, both complete.
  ASSERT_EQ(out.lines.size(), 4u);
  // The total is 3000 + 4 = 3004 bytes for both layers, while the next number covers the current
  // layer only: 3000 here, and 4 rather than 3004 in the last line. The text rounds such small
  // amounts to 0.00 MB. Layers are identified by diff ID.
  EXPECT_EQ(out.lines[0], *progress::Encode({"progress", "Downloaded: 0.00 MB", 3004, 3000,
                                            {l1->DiffID()->String(), 3000, 3000}}));
  EXPECT_EQ(out.lines[1], out.lines[0]);
  EXPECT_EQ(out.lines[3], *progress::Encode({"progress", "Downloaded: 0.00 MB", 3004, 4, {l2->DiffID()->String(), 4, 4}}));
  EXPECT_EQ(*(*s->Read("ai/pulled"))->ID(), *art.ID());
  EXPECT_EQ(testutil::ReadFile(dir / ("blobs/sha256/" + art.ConfigName()->hex)), R"({"config":{"format":"gguf"}})");

  // Again: the layers are present, nothing is read and no line written.
  Collect quiet;
  ASSERT_TRUE(s->Write(art, {"ai/again"}, &quiet));
  EXPECT_TRUE(quiet.lines.empty());
  // Still one opening after two writes, so a layer that is present is not even opened the second
  // time.
  EXPECT_EQ(l1->opened, 1);
  // The second write finds the same manifest, so its tag joins the existing entry, after the first
  // tag.
  EXPECT_EQ((*s->List())[0].tags, (std::vector<std::string>{"ai/pulled", "ai/again"}));
}

TEST(Write, FailuresAndNonFatalReporterErrors) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  {  // a writer that fails does not fail the pull
    MemArtifact art({std::make_shared<MemLayer>("w1", kGGUF)}, "{}");
    Collect broken(true);
    testing::internal::CaptureStdout();
    auto st = s->Write(art, {"ai/x"}, &broken);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().Message();
    // The message is printed once for the whole pull, although one layer would normally give two
    // progress lines.
    EXPECT_EQ(out, "reporter finished with non-fatal error: client went away\n");
  }
  {  // a layer stored compressed in the registry: downloaded under its diff ID, then refused
    // The content matches the diff ID, so the blob is written and passes its hash check. The
    // manifest names the other digest, for which there is no file, and is refused. The blob stays
    // behind, and the null writer shows that progress output is optional.
    auto l = std::make_shared<MemLayer>("w2", kGGUF, true);
    MemArtifact art({l}, "{}");
    auto st = s->Write(art, {"ai/y"}, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "write manifest: missing blob \"" + l->Digest()->String() +
                                        "\" for manifest - refusing to write unless all blobs exist");
    EXPECT_TRUE(testutil::Exists(dir / ("blobs/sha256/" + l->DiffID()->hex)));
  }
}

TEST(Concurrency, TaggingAndWritingLoseNothing) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto base = Put(*s, {{kGGUF, "base"}});
  constexpr int kThreads = 8, kRounds = 5;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so the vector needs
  // no lock.
  std::vector<std::string> ids(kThreads);
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // An exception that left a thread's function would terminate the whole process, so it is
      // turned into an ordinary test failure.
      try {
        auto t = Put(*s, {{kGGUF, "weights " + std::to_string(i)}, {kGGUF, "base"}});
        ids[i] = t.id;
        for (int r = 0; r < kRounds; ++r) {
          std::string n = std::to_string(i) + "-" + std::to_string(r);
          // Each tag is unique, so two index updates that overwrote each other would show up below
          // as too few tags, even if no call had failed.
          if (!s->AddTags(t.id, {"ai/own-" + n})) ++failures;
          if (!s->AddTags(base.id, {"ai/base-" + n})) ++failures;
          if (!s->BundleForModel(t.id)) ++failures;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = *s->List();
  // The base model plus one for each thread makes 9 entries. Base was stored first, so it is entry
  // 0 and must hold 8 * 5 = 40 tags; each other model must hold its own 5.
  ASSERT_EQ(list.size(), 1u + kThreads);
  EXPECT_EQ(list[0].tags.size(), static_cast<size_t>(kThreads * kRounds));
  for (int i = 0; i < kThreads; ++i) {
    store::Index idx{list};
    auto e = idx.Find(ids[i]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first.tags.size(), static_cast<size_t>(kRounds));
  }
}

// Hands out its data slowly, in small pieces.
class Slow final : public io::Reader {
 public:
  explicit Slow(const std::string& d) : d_(d) {}
  errors::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= d_.size()) return errors::Fail(io::ErrEOF);
    // The pause stretches each copy so that the writers overlap. The 188890 bytes of the test
    // below take at least 47 reads of up to 4096 bytes, about 9 ms or more for a full copy.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    size_t n = std::min<size_t>({buf.size(), 4096, d_.size() - pos_});
    std::copy_n(d_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t pos_ = 0;

 private:
  const std::string& d_;
};

TEST(Concurrency, EightWritersOfOneBlob) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  std::string data;
  for (int i = 0; i < 40000; ++i) data += std::to_string(i);
  auto d = digest::FromBytes(data);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread needs its own reader, since the position is not shared between threads; the
      // data behind it is only read.
      Slow r(data);
      if (s->WriteBlob(d, r)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Every writer must succeed, whether it stored the blob itself or found it done by another.
  EXPECT_EQ(ok.load(), 8);
  std::string path = dir / ("blobs/sha256/" + d.hex);
  EXPECT_EQ(testutil::ShOut("sha256sum " + ShQuote(path) + " | cut -c1-64"), d.hex + "\n");
  // Exactly one file may remain, so none of the writers leaves a temporary file behind.
  EXPECT_EQ(FilesUnder(dir / "blobs"), std::vector<std::string>{"sha256/" + d.hex});
}

TEST(Concurrency, EightBundleLookupsUnpackOnce) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto t = Put(*s, {{kGGUF, "w"}, {kTemplate, "t"}});
  std::vector<std::thread> threads;
  std::vector<ino_t> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto b = s->BundleForModel(t.id);
      // Inside a lambda this ends only the thread's own function. The slot then stays 0 and the
      // comparison after the join fails too.
      ASSERT_TRUE(b) << b.error().Message();
      seen[i] = Inode((*b)->RootDir() + "/config.json");
    });
  }
  for (auto& th : threads) th.join();
  std::string config = dir / ("bundles/sha256/" + Hex(t.id) + "/config.json");
  // All lookups must have seen the file that is there at the end. A second unpacking would have
  // replaced it and given some thread another inode.
  for (ino_t ino : seen) EXPECT_EQ(ino, Inode(config));
}

TEST(Concurrency, DeleteWaitsForBundlesAndNoneComesBack) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto t = Put(*s, {{kGGUF, "w"}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // One of the eight threads deletes while the others look up. A lookup that comes first gets
      // its bundle, a later one must get exactly ErrModelNotFound; an error about a half-removed
      // file would fail the test.
      if (i == 4) {
        EXPECT_TRUE(s->Delete(t.id));
      } else {
        auto b = s->BundleForModel(t.id);
        if (!b) {
          EXPECT_TRUE(errors::Is(b.error(), store::ErrModelNotFound)) << b.error().Message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Whatever the order was, the bundle must be gone once all threads have ended. A lookup that
  // built it after the delete had cleaned up would leave it here without a model.
  EXPECT_FALSE(testutil::Exists(dir / "bundles/sha256/" + Hex(t.id)));
  EXPECT_TRUE(FilesUnder(dir / "blobs").empty());
}

}  // namespace
