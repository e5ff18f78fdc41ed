/*
 * Checks that Unpack lays a stored model out as a bundle directory and that Parse reads the same
 * bundle back. The Unpack tests write blob files through a Fixture, wrap them as the layers of a
 * FakeModel and unpack that model into a new directory. Comparing inode numbers then tells a hard
 * link from a copy, and comparing contents shows which archive entry won. Several tests go on to
 * parse the result and expect the same paths from both calls. The Parse test instead writes
 * directories by hand, to reach layouts that Unpack does not produce.
 */
#include "pkg/distribution/internal/bundle/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/distribution/internal/partial/partial.h"
#include "tests/support/testutil.h"

namespace {

using testutil::ShQuote;

// A model over files: each layer a media type and a path (or a remote layer
// when the path is empty).
class FakeModel final : public types::Model, public types::ModelArtifact {
 public:
  // An empty path selects the Remote layer class; anything else must name a file that Unpack can
  // link or read.
  struct L {
    std::string media_type;
    std::string path;
  };
  // Digests are made from the position in the list ("0", "1" and so on), not from the content, so
  // two layers with equal bytes still have different digests.
  FakeModel(std::vector<L> layers, std::string raw_config) : raw_config_(std::move(raw_config)) {
    int i = 0;
    for (auto& l : layers) {
      oci::Descriptor d;
      d.media_type = l.media_type;
      d.digest = digest::FromBytes(std::to_string(i++));
      // The path lookup in partial casts each matching layer to partial::Layer. Remote is a
      // different class, so the cast fails and the lookup reports the layer as not available
      // locally.
      if (l.path.empty()) {
        layers_.push_back(std::make_shared<Remote>(d));
      } else {
        layers_.push_back(std::make_shared<partial::Layer>(l.path, d));
      }
    }
  }
  // types::Model
  errors::Result<std::string> ChatTemplatePath() const override { return partial::ChatTemplatePath(*this); }
  // The model accessors pass this object to the partial helpers instead of returning canned
  // values, so their results follow from the layers and config given to the constructor.
  errors::Result<types::Config> Config() const override { return partial::Config(*this); }
  errors::Result<std::string> ConfigArchivePath() const override { return partial::ConfigArchivePath(*this); }
  errors::Result<types::Descriptor> Descriptor() const override { return partial::Descriptor(*this); }
  errors::Result<std::vector<std::string>> GGUFPaths() const override { return partial::GGUFPaths(*this); }
  errors::Result<std::string> ID() const override { return partial::ID(*this); }
  errors::Result<std::string> MMPROJPath() const override { return partial::MMPROJPath(*this); }
  errors::Result<std::vector<std::string>> SafetensorsPaths() const override {
    return partial::SafetensorsPaths(*this);
  }
  std::vector<std::string> Tags() const override { return {}; }
  // types::ModelArtifact (what Unpack uses)
  errors::Result<oci::ConfigFile> ConfigFile() const override { return errors::Fail(errors::New("invalid for model")); }
  errors::Result<digest::Digest> ConfigName() const override { return digest::FromBytes(raw_config_); }
  // RawManifest returns the same single byte, so an ID hashed from the manifest agrees with this
  // digest.
  errors::Result<digest::Digest> Digest() const override { return digest::FromBytes("m"); }
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDiffID(const digest::Digest&) const override {
    return errors::Fail(errors::New("unused"));
  }
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDigest(const digest::Digest&) const override {
    return errors::Fail(errors::New("unused"));
  }
  // The order is the constructor's order. The tests rely on it twice: it sets the number each
  // weights file gets, and it decides which of two archives is extracted last.
  errors::Result<std::vector<std::shared_ptr<oci::Layer>>> Layers() const override { return layers_; }
  errors::Result<oci::Manifest> Manifest() const override { return oci::Manifest{}; }
  errors::Result<std::string> MediaType() const override { return std::string(); }
  errors::Result<std::string> RawConfigFile() const override { return raw_config_; }
  errors::Result<std::string> RawManifest() const override { return std::string("m"); }
  errors::Result<std::int64_t> Size() const override { return 1; }

 private:
  // A layer that is known by descriptor only. Both ways of opening it fail, so a test that passes
  // with one shows that its content was not needed.
  class Remote final : public oci::Layer {
   public:
    explicit Remote(oci::Descriptor d) : d_(std::move(d)) {}
    errors::Result<digest::Digest> Digest() const override { return d_.digest; }
    errors::Result<digest::Digest> DiffID() const override { return d_.digest; }
    errors::Result<std::unique_ptr<io::ReadCloser>> Compressed() const override {
      return errors::Fail(errors::New("remote"));
    }
    errors::Result<std::unique_ptr<io::ReadCloser>> Uncompressed() const override { return Compressed(); }
    errors::Result<std::int64_t> Size() const override { return 0; }
    errors::Result<std::string> MediaType() const override { return d_.media_type; }

   private:
    oci::Descriptor d_;
  };
  std::string raw_config_;
  std::vector<std::shared_ptr<oci::Layer>> layers_;
};

// The key order and the "<1>" value are deliberate: context_size stands before gguf, and "b"
// before "a". The config.json that Unpack writes has its own field order, sorted map keys and
// escaped angle brackets, so a plain copy of this text would not match.
const std::string kConfig = R"({"config":{"format":"gguf","context_size":4096,"gguf":{"b":"2","a":"<1>"}}})";

// Uses lstat, so a symbolic link would show its own inode and not pass for a hard link. A missing
// file gives 0, so an equality proves a link only when one side is known to exist, as the blobs
// here do.
ino_t Inode(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Keeps blobs, archive sources and the bundle below one temporary directory, because a hard link
// cannot cross file systems.
struct Fixture {
  testutil::TempDir dir;
  std::string Blob(const std::string& name, const std::string& content) {
    std::string p = dir / ("blobs/" + name);
    testutil::WriteFile(p, content);
    return p;
  }
  // A tar made by GNU tar from files (name → content) with member names
  // rewritten by a sed expression.
  std::string Archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& transform = "") {
    // Each archive has its own source directory, so two archives in one test can hold different
    // files under the same name.
    std::string src = dir / ("src-" + name);
    std::string list;
    for (const auto& [n, c] : files) {
      testutil::WriteFile(src + "/" + n, c);
      list += " " + ShQuote(n);
    }
    std::string out = dir / ("blobs/" + name);
    // GNU tar strips a leading "/" or "../" from member names unless -P is given, which would undo
    // the rewriting. With "s,^e$,../evil," the file e is really stored as "../evil".
    std::string t = transform.empty() ? "" : " -P --transform " + ShQuote(transform);
    // Members are listed relative to the source directory and stored in the order of files. The
    // check is an EXPECT because gtest's fatal ASSERT macros only work in functions that return
    // void.
    EXPECT_EQ(testutil::Sh("cd " + ShQuote(src) + " && tar" + t + " -cf " + ShQuote(out) + list), 0);
    return out;
  }
  // Only names the directory. Nothing creates it beforehand, so the tests also cover Unpack making
  // it.
  std::string BundleDir() const { return dir / "bundle"; }
};

// A single weights file gets the plain name model.gguf, without the "-00001-of-" numbering used
// for several. The accessors for parts the model lacks must give "" and not a path to a missing
// file.
TEST(Unpack, OneGGUFIsAHardLink) {
  Fixture f;
  std::string w = f.Blob("w", "weights");
  FakeModel m({{std::string(types::kMediaTypeGGUF), w}}, kConfig);
  auto b = bundle::Unpack(f.BundleDir(), m);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->GGUFPath(), f.BundleDir() + "/model/model.gguf");
  // Equal content would also hold for a copy; only the same inode shows that no second copy of the
  // weights was made.
  EXPECT_EQ(Inode(b->GGUFPath()), Inode(w));
  EXPECT_EQ(b->SafetensorsPath(), "");
  EXPECT_EQ(b->MMPROJPath(), "");
  EXPECT_EQ(b->ChatTemplatePath(), "");
  EXPECT_EQ(b->RootDir(), f.BundleDir());
  EXPECT_EQ(b->RuntimeConfig().context_size, std::optional<std::uint64_t>(4096));
  // Compares the exact bytes, including the newline at the end, so a change in field order, map
  // key order or escaping shows up here.
  EXPECT_EQ(testutil::ReadFile(f.BundleDir() + "/config.json"),
            "{\"format\":\"gguf\",\"gguf\":{\"a\":\"\\u003c1\\u003e\",\"b\":\"2\"},\"context_size\":4096}\n");
  // The second Bundle is built from the directory alone, so equal paths and config show that
  // everything needed was written to disk.
  auto p = bundle::Parse(f.BundleDir());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->GGUFPath(), b->GGUFPath());
  EXPECT_EQ(p->RuntimeConfig(), b->RuntimeConfig());
}

// Covers how weights are named and which kind is used. Several files of one kind are numbered from
// 1 with five digits, and the accessor returns the first of them. When both kinds are present only
// the GGUF files are linked.
TEST(Unpack, WeightsSelection) {
  struct Case {
    std::string name;
    std::vector<std::string> kinds;  // "g" gguf, "s" safetensors
    std::vector<std::string> files;  // expected names in model/, in layer order of their kind
    std::string gguf, safetensors;   // expected accessor names
  };
  const Case cases[] = {
      {"three gguf", {"g", "g", "g"},
       {"model-00001-of-00003.gguf", "model-00002-of-00003.gguf", "model-00003-of-00003.gguf"},
       "model-00001-of-00003.gguf", ""},
      {"gguf wins over safetensors", {"s", "g"}, {"model.gguf"}, "model.gguf", ""},
      {"two safetensors", {"s", "s"},
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}, "", "model-00001-of-00002.safetensors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<FakeModel::L> layers;
    std::vector<std::string> paths_of_kind;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      std::string p = f.Blob("b" + std::to_string(i), "content " + std::to_string(i));
      bool g = c.kinds[i] == "g";
      layers.push_back({std::string(g ? types::kMediaTypeGGUF : types::kMediaTypeSafetensors), p});
      // Collects the blobs that should appear in the bundle: the GGUF ones when the case expects a
      // GGUF path, otherwise the safetensors ones. For {"s", "g"} this skips b0 and keeps b1,
      // which must then be the inode behind model.gguf.
      if (g == !c.gguf.empty()) paths_of_kind.push_back(p);
    }
    FakeModel m(layers, kConfig);
    auto b = bundle::Unpack(f.BundleDir(), m);
    ASSERT_TRUE(b) << b.error().Message();
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(Inode(f.BundleDir() + "/model/" + c.files[i]), Inode(paths_of_kind[i])) << c.files[i];
    }
    // The inode checks would not notice extra files. The count does: for the mixed case it must be
    // 1, so the safetensors blob was not linked as well.
    EXPECT_EQ(testutil::ShOut("ls " + ShQuote(f.BundleDir() + "/model") + " | wc -l"),
              std::to_string(c.files.size()) + "\n");
    auto p = bundle::Parse(f.BundleDir());
    ASSERT_TRUE(p) << p.error().Message();
    // Unpack fills the accessors while linking and Parse fills them from the directory; both have
    // to arrive at the same names.
    for (const auto* got : {&*b, &*p}) {
      EXPECT_EQ(got->GGUFPath(), c.gguf.empty() ? "" : f.BundleDir() + "/model/" + c.gguf);
      EXPECT_EQ(got->SafetensorsPath(), c.safetensors.empty() ? "" : f.BundleDir() + "/model/" + c.safetensors);
    }
  }
}

// The projector and the template are optional parts: with exactly one local layer they are linked,
// and a projector that cannot be settled on is left out while the unpacking still succeeds.
TEST(Unpack, ProjectorAndTemplate) {
  Fixture f;
  std::string w = f.Blob("w", "weights"), pj = f.Blob("p", "proj"), t = f.Blob("t", "{{ x }}");
  {
    FakeModel m({{std::string(types::kMediaTypeGGUF), w},
                 {std::string(types::kMediaTypeMultimodalProjector), pj},
                 {std::string(types::kMediaTypeChatTemplate), t}},
                kConfig);
    auto b = bundle::Unpack(f.BundleDir(), m);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(Inode(b->MMPROJPath()), Inode(pj));
    EXPECT_EQ(Inode(b->ChatTemplatePath()), Inode(t));
    EXPECT_EQ(b->ChatTemplatePath(), f.BundleDir() + "/model/template.jinja");
  }
  // Two projectors, or one that is not stored locally: none, and no error.
  for (auto layers : {std::vector<FakeModel::L>{{std::string(types::kMediaTypeGGUF), w},
                                                {std::string(types::kMediaTypeMultimodalProjector), pj},
                                                {std::string(types::kMediaTypeMultimodalProjector), t}},
                      std::vector<FakeModel::L>{{std::string(types::kMediaTypeGGUF), w},
                                                {std::string(types::kMediaTypeMultimodalProjector), ""}}}) {
    // Each round needs a new directory, since Unpack expects an empty one and the fixture's bundle
    // directory already holds the first result.
    testutil::TempDir out;
    FakeModel m(layers, kConfig);
    auto b = bundle::Unpack(out / "b", m);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->MMPROJPath(), "");
    // The empty accessor is not enough: a file left in the directory would be found by a later
    // Parse.
    EXPECT_FALSE(testutil::Exists(out / "b/model/model.mmproj"));
  }
}

// A template alone does not make a bundle, so the call must fail when neither kind of weights is
// found.
TEST(Unpack, NoWeights) {
  Fixture f;
  FakeModel m({{std::string(types::kMediaTypeChatTemplate), f.Blob("t", "x")}}, kConfig);
  auto b = bundle::Unpack(f.BundleDir(), m);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "no supported model weights found (neither GGUF nor safetensors)");
  // The failure comes after the model directory was made, and that directory is left in place. A
  // caller that retries has to expect it.
  EXPECT_TRUE(testutil::Exists(f.BundleDir() + "/model"));
}

// Archive layers of both media types are extracted into the model directory in layer order, next
// to the linked weights.
TEST(Unpack, DirectoryArchives) {
  Fixture f;
  std::string w = f.Blob("w", "weights");
  // The transform stores etc/x under the absolute name /etc/x. Extraction must place it below the
  // model directory, so the test later reads "abs" from model/etc/x.
  std::string a1 = f.Archive("a1", {{"sub/one.txt", "1"}, {"etc/x", "abs"}, {"over.txt", "old"}}, "s,^etc/x$,/etc/x,");
  // A symbolic link and a hard link come first; the file after them still arrives.
  testutil::WriteFile(f.dir / "src-a2/real.txt", "r");
  testutil::WriteFile(f.dir / "src-a2/over.txt", "new");
  std::string a2 = f.dir / "blobs/a2";
  // Tar stores the data under the first name it meets for an inode, so real.txt is a regular entry
  // and hard.txt becomes a link to it. As over.txt comes after both kinds of link, its arrival
  // shows that a skipped entry does not end the extraction or lose the position in the stream.
  ASSERT_EQ(testutil::Sh("cd " + ShQuote(f.dir / "src-a2") +
                         " && ln -s /etc/passwd link && ln real.txt hard.txt && tar -cf " + ShQuote(a2) +
                         " link real.txt hard.txt over.txt"),
            0);
  std::string cfg = f.Archive("cfg", {{"tokenizer.json", "{}"}});
  // The config archive sits between the two directory archives. Both of those contain over.txt,
  // "old" in a1 and "new" in a2, so the final content tells which was extracted last.
  FakeModel m({{std::string(types::kMediaTypeGGUF), w},
               {std::string(types::kMediaTypeDirTar), a1},
               {std::string(types::kMediaTypeVLLMConfigArchive), cfg},
               {std::string(types::kMediaTypeDirTar), a2}},
              kConfig);
  auto b = bundle::Unpack(f.BundleDir(), m);
  ASSERT_TRUE(b) << b.error().Message();
  std::string md = f.BundleDir() + "/model/";
  EXPECT_EQ(testutil::ReadFile(md + "sub/one.txt"), "1");
  EXPECT_EQ(testutil::ReadFile(md + "etc/x"), "abs");
  EXPECT_EQ(testutil::ReadFile(md + "tokenizer.json"), "{}");
  EXPECT_EQ(testutil::ReadFile(md + "real.txt"), "r");
  EXPECT_EQ(testutil::ReadFile(md + "over.txt"), "new");  // later archives win
  EXPECT_FALSE(testutil::Exists(md + "link"));
  EXPECT_FALSE(testutil::Exists(md + "hard.txt"));
}

// An entry that climbs out of the model directory must fail the whole unpacking instead of being
// skipped, and the directory left behind must not parse as a bundle.
TEST(Unpack, EscapingEntryFails) {
  Fixture f;
  std::string w = f.Blob("w", "weights");
  std::string evil = f.Archive("evil", {{"e", "x"}}, "s,^e$,../evil,");
  FakeModel m({{std::string(types::kMediaTypeGGUF), w}, {std::string(types::kMediaTypeDirTar), evil}}, kConfig);
  auto b = bundle::Unpack(f.BundleDir(), m);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "unpack directory tar archives: extract directory tar archive: invalid entry \"../evil\": path attempts "
            "to escape destination directory");
  // This is where "../evil" would land when resolved from the model directory.
  EXPECT_FALSE(testutil::Exists(f.BundleDir() + "/evil"));
  // The config is written last, so its absence marks an unfinished bundle. That is what makes the
  // Parse below fail.
  EXPECT_FALSE(testutil::Exists(f.BundleDir() + "/config.json"));
  auto p = bundle::Parse(f.BundleDir());
  ASSERT_FALSE(p);
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
  // The rest of the message is left open.
  EXPECT_EQ(p.error().Message().rfind("open runtime config: ", 0), 0u) << p.error().Message();
}

// Archive files may share the names of linked files or have the same extensions. Neither may
// change a blob in the store or alter which files the bundle names.
TEST(Unpack, ArchiveCannotRewriteBlobsOrWinTheLookup) {
  Fixture f;
  std::string w = f.Blob("w", "weights"), t = f.Blob("t", "template"), pj = f.Blob("p", "proj");
  // Two entries collide with the links model.gguf and template.jinja. The others are extra
  // candidates: "aaa.gguf" sorts before "model.gguf", so a lookup that took the first match would
  // pick the wrong file.
  std::string a = f.Archive("a", {{"model.gguf", "EVIL"},
                                  {"template.jinja", "EVIL"},
                                  {"aaa.gguf", "other"},
                                  {"aaa.jinja", "other"},
                                  {"aaa.mmproj", "other"},
                                  {"model-00001-of-00009.gguf", "other"}});
  FakeModel m({{std::string(types::kMediaTypeGGUF), w},
               {std::string(types::kMediaTypeChatTemplate), t},
               {std::string(types::kMediaTypeMultimodalProjector), pj},
               {std::string(types::kMediaTypeDirTar), a}},
              kConfig);
  auto b = bundle::Unpack(f.BundleDir(), m);
  ASSERT_TRUE(b) << b.error().Message();
  // The blobs are untouched; the archive's files replaced the links.
  EXPECT_EQ(testutil::ReadFile(w), "weights");
  EXPECT_EQ(testutil::ReadFile(t), "template");
  // The link and the blob share one inode, so writing through the link would have changed the blob
  // too. The bundle shows "EVIL" while the blob keeps "weights" because the entry was replaced,
  // not overwritten.
  EXPECT_EQ(testutil::ReadFile(b->GGUFPath()), "EVIL");
  // Parse names the same files as Unpack did, without complaining about
  // the extra ones.
  auto p = bundle::Parse(f.BundleDir());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->GGUFPath(), b->GGUFPath());
  EXPECT_EQ(p->ChatTemplatePath(), b->ChatTemplatePath());
  EXPECT_EQ(p->MMPROJPath(), b->MMPROJPath());
  // No entry was called model.mmproj, so that link still leads to the blob. The fixed name is
  // preferred over aaa.mmproj, and no error about multiple projectors arises.
  EXPECT_EQ(Inode(p->MMPROJPath()), Inode(pj));
}

// Parses directories with names that Unpack would not choose. Files are then found by extension,
// names with a leading dot are ignored, and a second template or projector is an error.
TEST(Parse, Directories) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // under the bundle dir
    std::string error;               // empty: parses
  };
  // An unknown key and text after the JSON value must both be accepted, and context_size still
  // read.
  const std::string cfg = R"({"context_size":8192,"unknown":1} trailing)";
  const Case cases[] = {
      {"old format", {"config.json"}, "bundle uses old format (missing model subdirectory), will be recreated"},
      {"hidden weights only", {"model/.hidden.gguf", "config.json"},
       "no supported model weights found (neither GGUF nor safetensors)"},
      {"two templates", {"model/x.gguf", "model/a.jinja", "model/b.jinja", "config.json"},
       "found multiple template files, but only 1 is supported"},
      {"two projectors", {"model/x.gguf", "model/a.mmproj", "model/b.mmproj", "config.json"},
       "found multiple .mmproj files, but only 1 is supported"},
      {"any names", {"model/x.gguf", "model/y.safetensors", "model/t.jinja", "config.json"}, ""},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    // Apart from config.json each file holds just "x", so the outcome depends on names and not on
    // valid model content.
    for (const auto& name : c.files) testutil::WriteFile(dir / ("b/" + name), name == "config.json" ? cfg : "x");
    auto p = bundle::Parse(dir / "b");
    EXPECT_EQ(p ? "" : p.error().Message(), c.error) << c.name;
    if (p) {
      EXPECT_EQ(p->GGUFPath(), dir / "b/model/x.gguf");
      // Both kinds of weights are reported here, whereas Unpack links only GGUF files when a model
      // has both.
      EXPECT_EQ(p->SafetensorsPath(), dir / "b/model/y.safetensors");
      EXPECT_EQ(p->ChatTemplatePath(), dir / "b/model/t.jinja");
      EXPECT_EQ(p->RuntimeConfig().context_size, std::optional<std::uint64_t>(8192));
    }
  }
  testutil::TempDir dir;
  auto missing = bundle::Parse(dir / "nothing");
  ASSERT_FALSE(missing);
  // A directory that does not exist fails with a different message from one that merely lacks the
  // model subdirectory.
  EXPECT_EQ(missing.error().Message().rfind("inspect bundle root dir: ", 0), 0u);
}

}  // namespace
