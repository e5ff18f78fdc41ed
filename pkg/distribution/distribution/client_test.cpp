// The distribution client over a local store: construction, loads from GNU
// tar streams, lookups, tags and the delete table.

#include "pkg/distribution/distribution/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/distribution/distribution/testenv.h"
#include "pkg/distribution/types/types.h"

namespace {

using disttest::ClientFixture;
using disttest::MakeTar;
using disttest::ParseLines;

const std::string kGGUF(types::kMediaTypeGGUF);

TEST(NewClient, RequiresAStoreRoot) {
  testutil::TempDir tmp;
  // The second list passes an empty path, which WithStoreRootPath ignores, so both lists leave the
  // root unset.
  for (auto opts : std::vector<std::vector<distribution::Option>>{{}, {distribution::WithStoreRootPath("")}}) {
    auto c = distribution::NewClient(std::move(opts));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "store root path is required");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(NewClient, CreatesLayoutAndEmptyIndex) {
  testutil::TempDir tmp;
  auto logs = std::make_shared<disttest::SafeWriter>();
  // The null transport and the empty user agent are dropped by their options, so the client is
  // built with the default transport and agent.
  auto c = distribution::NewClient({distribution::WithStoreRootPath(tmp / "models"),
                                    distribution::WithLogger(disttest::NewLogger(logs)),
                                    distribution::WithTransport(nullptr), distribution::WithUserAgent("")});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->GetStorePath(), tmp / "models");
  EXPECT_TRUE(testutil::Exists(tmp / "models/layout.json"));
  EXPECT_TRUE(testutil::Exists(tmp / "models/models.json"));
  EXPECT_NE(logs->Text().find("msg=\"Successfully initialized store\""), std::string::npos) << logs->Text();
  auto list = (*c)->ListModels();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(NewClient, StoreThatCannotBeMadeFails) {
  testutil::TempDir tmp;
  // The immutable flag also stops root from creating entries in the directory, which permission
  // bits would not. Setting it can fail for lack of privilege or file system support, hence the
  // skip.
  disttest::Immutable locked(tmp.path());
  if (!locked.ok()) GTEST_SKIP() << "chattr +i is not available here";
  auto c = distribution::NewClient({distribution::WithStoreRootPath(tmp / "store")});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("initializing store: ", 0), 0u) << c.error().Message();
}

TEST(DeleteModelResponse, JSONForm) {
  json::Writer w;
  distribution::WriteDeleteModelResponse(w, {});
  EXPECT_EQ(w.Take(), "[]");
  json::Writer w2;
  // Each pair fills Untagged, then Deleted. The unset member must be absent from its object, not
  // written as null.
  distribution::WriteDeleteModelResponse(w2, {{"registry.vornik.ai/ai/a:latest", std::nullopt}, {std::nullopt, "sha256:ab"}});
  EXPECT_EQ(w2.Take(), R"([{"Untagged":"registry.vornik.ai/ai/a:latest"},{"Deleted":"sha256:ab"}])");
}

// Loads.

class LoadTest : public ClientFixture {};

TEST_F(LoadTest, GnuTarStreamLoads) {
  // Two layers of different types: the long one shows that contents well past a tar block come
  // through whole, and the template must not turn up among the GGUF paths below.
  auto t = MakeTar(tmp / "m", {{kGGUF, std::string(300000, 'w')}, {std::string(types::kMediaTypeChatTemplate), "{{x}}"}});
  io::StringReader r(t.tar);
  disttest::SafeWriter out;
  auto id = client->LoadModel(r, &out);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, t.id);
  auto lines = ParseLines(out.Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].type, "success");
  EXPECT_EQ(lines[0].message, "Model loaded successfully");
  auto index = Index();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].first, t.id);
  EXPECT_TRUE(index[0].second.empty()) << "a load adds no tag";
  auto m = client->GetModel(t.id);
  ASSERT_TRUE(m) << m.error().Message();
  auto paths = (*m)->GGUFPaths();
  ASSERT_TRUE(paths && paths->size() == 1);
  EXPECT_EQ(testutil::ReadFile((*paths)[0]), std::string(300000, 'w'));
  std::string log = Logs();
  EXPECT_NE(log.find("msg=\"Loading blob: " + t.layer_digests[0] + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Loaded model with ID: " + t.id + "\""), std::string::npos) << log;
  ExpectStoreConsistent();

  // Loading it again reuses the blobs and keeps one entry.
  io::StringReader again(t.tar);
  ASSERT_TRUE(client->LoadModel(again, nullptr));
  EXPECT_EQ(Index().size(), 1u);
}

TEST_F(LoadTest, CutStreamIsInterruptedAndKeepsNoEntry) {
  auto t = MakeTar(tmp / "m", {{kGGUF, std::string(20000, 'a')}, {kGGUF, std::string(20000, 'b')}});
  // Each entry is a 512-byte header followed by its contents; find where
  // GNU tar put the two layers.
  size_t pa = t.tar.find(std::string(20000, 'a')), pb = t.tar.find(std::string(20000, 'b'));
  ASSERT_NE(pa, std::string::npos);
  ASSERT_NE(pb, std::string::npos);
  // tar stores a directory's files in the order the file system lists them, so either layer can
  // come first; the positions are sorted and the digest of the earlier one is picked to match.
  size_t first = std::min(pa, pb), second = std::max(pa, pb);
  std::string first_digest = t.layer_digests[pa < pb ? 0 : 1];
  // cut is the number of bytes kept. The header before each layer starts 512 bytes ahead of its
  // contents, so first - 512 + 100 keeps 100 header bytes, first + 7000 keeps 7000 of the 20000
  // content bytes, and second - 300 keeps 212 header bytes of the later layer.
  struct Case {
    const char* name;
    size_t cut;
  } cases[] = {
      {"inside the first entry's header", 100},
      {"inside a blob header", first - 512 + 100},
      {"inside a blob's contents", first + 7000},
      {"inside a later blob header", second - 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringReader r(t.tar.substr(0, c.cut));
    disttest::SafeWriter out;
    auto id = client->LoadModel(r, &out);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message().rfind("model load interrupted: ", 0), 0u) << id.error().Message();
    EXPECT_TRUE(errors::Is(id.error(), io::ErrUnexpectedEOF));
    EXPECT_TRUE(out.Text().empty()) << "no line for a failed load";
    EXPECT_TRUE(Index().empty());
    EXPECT_NE(Logs().find("Model load interrupted (likely cancelled): "), std::string::npos);
    ExpectStoreConsistent();
  }
  // A blob read whole before the cut stays for the next try.
  EXPECT_TRUE(testutil::Exists(BlobPath(first_digest)));
}

TEST_F(LoadTest, BlobWhoseContentDiffersFromItsNameIsRefused) {
  auto t = MakeTar(tmp / "m", {{kGGUF, "the real weights"}});
  // substr(7) drops "sha256:" to give the file name. The new text has 16 bytes like the old, so
  // the size still agrees and only the hash can tell them apart.
  testutil::WriteFile(tmp.string() + "/m/blobs/sha256/" + t.layer_digests[0].substr(7), "other weights!!!");
  // Packed again from the changed directory, with blobs named before manifest.json, because
  // LoadModel stores the blobs first and asks for the manifest at the end.
  ASSERT_EQ(testutil::Sh("tar --format=gnu -cf " + testutil::ShQuote(tmp / "bad.tar") + " -C " +
                         testutil::ShQuote(tmp / "m") + " blobs manifest.json"),
            0);
  io::StringReader r(testutil::ReadFile(tmp / "bad.tar"));
  auto id = client->LoadModel(r, nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message().rfind("writing blob: ", 0), 0u) << id.error().Message();
  EXPECT_TRUE(errors::Is(id.error(), store::ErrDigestMismatch)) << id.error().Message();
  // Refused contents must not stay under the digest they failed to match.
  EXPECT_FALSE(testutil::Exists(BlobPath(t.layer_digests[0])));
  EXPECT_TRUE(Index().empty());
  ExpectStoreConsistent();
}

TEST_F(LoadTest, StreamWithoutManifest) {
  auto t = MakeTar(tmp / "m", {{kGGUF, "weights"}});
  // Leaves manifest.json out, so the blobs load, the stream ends regularly and only the request
  // for the manifest fails.
  ASSERT_EQ(testutil::Sh("tar --format=gnu -cf " + testutil::ShQuote(tmp / "nomanifest.tar") + " -C " +
                         testutil::ShQuote(tmp / "m") + " blobs"),
            0);
  io::StringReader r(testutil::ReadFile(tmp / "nomanifest.tar"));
  auto id = client->LoadModel(r, nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "read manifest: manifest not found");
  EXPECT_TRUE(Index().empty());
}

TEST_F(LoadTest, ManifestWhoseLayersAreMissingIsRefused) {
  auto t = MakeTar(tmp / "m", {{kGGUF, "weights"}});
  // The manifest still lists this layer. The blobs that remain load without error, so the gap
  // comes to light only in WriteManifest, which must refuse to index the model.
  std::filesystem::remove(tmp / "m/blobs/sha256" / t.layer_digests[0].substr(7));
  ASSERT_EQ(testutil::Sh("tar --format=gnu -cf " + testutil::ShQuote(tmp / "partial.tar") + " -C " +
                         testutil::ShQuote(tmp / "m") + " blobs manifest.json"),
            0);
  io::StringReader r(testutil::ReadFile(tmp / "partial.tar"));
  auto id = client->LoadModel(r, nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message().rfind("write manifest: ", 0), 0u) << id.error().Message();
  EXPECT_TRUE(Index().empty());
}

TEST_F(LoadTest, FailedSuccessLineDoesNotFailTheLoad) {
  auto t = MakeTar(tmp / "m", {{kGGUF, "weights"}});
  io::StringReader r(t.tar);
  disttest::FailingWriter broken;
  auto id = client->LoadModel(r, &broken);
  // The model is in the index before the line is written, so a broken writer costs a warning and
  // not the load.
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_NE(Logs().find("Failed to write success message: broken pipe"), std::string::npos) << Logs();
}

// Lookups and tags.

class LookupTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    model = MakeTar(tmp / "m", {{kGGUF, "weights"}});
    io::StringReader r(model.tar);
    // A load adds no tag, so each test starts with one untagged model and tags it as needed.
    ASSERT_TRUE(client->LoadModel(r, nullptr));
  }
  disttest::TarModel model;
};

TEST_F(LookupTest, GetIsAndListByIDTagAndDigestReference) {
  ASSERT_TRUE(client->Tag(model.id, "ai/tiny:v1"));
  // The bare ID, three spellings of the same tag with and without a host, and a digest reference
  // whose repository name was never stored: only its digest counts.
  for (std::string ref : {model.id, std::string("ai/tiny:v1"), std::string("vornik.ai/ai/tiny:v1"),
                          std::string("registry.vornik.ai/ai/tiny:v1"), "ai/other@" + model.id}) {
    SCOPED_TRACE(ref);
    auto m = client->GetModel(ref);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(*(*m)->ID(), model.id);
    // Whatever name found the model, its tag is reported as it was written when added and not in
    // the full form.
    EXPECT_EQ((*m)->Tags(), std::vector<std::string>{"ai/tiny:v1"});
    auto in = client->IsModelInStore(ref);
    ASSERT_TRUE(in);
    EXPECT_TRUE(*in);
  }
  auto list = client->ListModels();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(*(*list)[0]->ID(), model.id);
  EXPECT_NE(Logs().find("msg=\"Successfully listed models, count: 1\""), std::string::npos) << Logs();
}

TEST_F(LookupTest, MissingModel) {
  auto m = client->GetModel("ai/missing");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "get model '\"ai/missing\"': model not found");
  EXPECT_TRUE(errors::Is(m.error(), distribution::ErrModelNotFound));
  // Both values read "model not found", yet they are distinct, so the store's must not match the
  // registry's.
  EXPECT_FALSE(errors::Is(m.error(), registry::ErrModelNotFound));

  auto in = client->IsModelInStore("ai/missing");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_FALSE(*in);
}

TEST_F(LookupTest, ListLeavesOutUnreadableModels) {
  auto other = MakeTar(tmp / "o", {{kGGUF, "other weights"}});
  io::StringReader r(other.tar);
  ASSERT_TRUE(client->LoadModel(r, nullptr));
  // Removes the manifest file but leaves the index entry, so List still returns the ID and the
  // Read that follows fails.
  std::filesystem::remove(Root() + "/manifests/sha256/" + model.id.substr(7));
  auto list = client->ListModels();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(*(*list)[0]->ID(), other.id);
  EXPECT_NE(Logs().find("Failed to read model with ID " + model.id + ": "), std::string::npos) << Logs();
}

TEST_F(LookupTest, ReferencesAreSanitisedInLogs) {
  (void)client->GetModel("ai/evil\nlevel=error msg=forged");
  (void)client->IsModelInStore("ai/x\x1b[2J");
  (void)client->Tag("ai/a\tb", "ai/c\\d");
  std::string log = Logs();
  // With a raw newline the text after it would look like a log line of its own.
  EXPECT_EQ(log.find("\nlevel=error msg=forged"), std::string::npos) << log;
  // Two escapes stack up. The sanitiser turns the newline into a backslash and an n, then the
  // logger's quoting doubles the backslash; the C++ literal doubles both again.
  EXPECT_NE(log.find("ai/evil\\\\nlevel=error"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_NE(log.find("ai/x?[2J"), std::string::npos) << log;
  // The tab gives two backslashes and a t in the log. The backslash in the target is doubled by
  // the sanitiser and once more by the logger, which makes four.
  EXPECT_NE(log.find("Tagging model, source: ai/a\\\\tb target: ai/c\\\\\\\\d"), std::string::npos) << log;
}

TEST_F(LookupTest, TagMovesATagAndFailsForUnknownSourceOrBadTarget) {
  auto other = MakeTar(tmp / "o", {{kGGUF, "other weights"}});
  io::StringReader r(other.tar);
  ASSERT_TRUE(client->LoadModel(r, nullptr));
  ASSERT_TRUE(client->Tag(model.id, "ai/moving:v1"));
  // The same tag spelled with its host. Tags are matched in normal form, so this takes it from the
  // first model, while the stored text stays as written.
  ASSERT_TRUE(client->Tag(other.id, "vornik.ai/ai/moving:v1"));
  EXPECT_TRUE(client->GetModel(model.id).value()->Tags().empty());
  EXPECT_EQ(client->GetModel(other.id).value()->Tags(), std::vector<std::string>{"vornik.ai/ai/moving:v1"});

  auto missing = client->Tag("ai/nothing", "ai/x:y");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), distribution::ErrModelNotFound));

  // Fails for the target's form although the source exists, so it must be distinguishable from a
  // missing model.
  auto bad = client->Tag(model.id, "Not A Tag");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(errors::Is(bad.error(), distribution::ErrModelNotFound));
  ExpectStoreConsistent();
}

TEST_F(LookupTest, BundleOfAStoredModel) {
  auto b = client->GetBundle(model.id);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(testutil::ReadFile((*b)->GGUFPath()), "weights");
  EXPECT_EQ((*b)->RootDir().rfind(Root(), 0), 0u);
  auto none = client->GetBundle("ai/none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), distribution::ErrModelNotFound));
}

TEST_F(LookupTest, ResetEmptiesTheStore) {
  ASSERT_TRUE(client->ResetStore());
  EXPECT_TRUE(Index().empty());
  EXPECT_FALSE(testutil::Exists(BlobPath(model.layer_digests[0])));
  // A reset leaves an empty store with its layout file, and not a bare directory.
  EXPECT_TRUE(testutil::Exists(Root() + "/layout.json"));
  EXPECT_NE(Logs().find("msg=\"Resetting store\""), std::string::npos);
}

// The delete table.

enum class By { kID, kTag, kDigestRef };

// One row of the table. The first fields set up and make the call; reply, conflict, tags_after and
// deleted say what must follow. reply is not read for a conflict, nor tags_after for a deleted
// model.
struct DeleteCase {
  const char* name;
  std::vector<std::string> tags;  // given to the model before the delete
  By by;
  bool force;
  // The reply's JSON with "ID" standing for the model ID; empty for an error.
  std::string reply;
  bool conflict = false;
  std::vector<std::string> tags_after;  // when the model stays
  bool deleted = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of its raw bytes.
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class DeleteTest : public ClientFixture, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteTest, Table) {
  const DeleteCase& c = GetParam();
  auto t = MakeTar(tmp / "m", {{kGGUF, "weights"}});
  // A second model with another layer, to show that a delete leaves its tag and blob alone.
  auto keep = MakeTar(tmp / "k", {{kGGUF, "other weights"}});
  for (auto* m : {&t, &keep}) {
    io::StringReader r(m->tar);
    ASSERT_TRUE(client->LoadModel(r, nullptr));
  }
  for (const auto& tag : c.tags) ASSERT_TRUE(client->Tag(t.id, tag));
  ASSERT_TRUE(client->Tag(keep.id, "ai/keep:1"));
  // Unpacks the bundle now, so that the check on its directory after a delete has something to
  // find gone.
  ASSERT_TRUE(client->GetBundle(t.id));

  // By tag means the first tag of the row. The name before the @ is made up, as the digest alone
  // must pick the model.
  std::string ref = c.by == By::kID ? t.id : c.by == By::kTag ? c.tags.at(0) : "ai/anything@" + t.id;
  auto resp = client->DeleteModel(ref, c.force);

  if (c.conflict) {
    ASSERT_FALSE(resp);
    EXPECT_TRUE(errors::Is(resp.error(), distribution::ErrConflict));
    EXPECT_EQ(resp.error().Message(), "unable to delete \"" + ref +
                                          "\" (must be forced) due to multiple tag references: resource conflict");
  } else {
    ASSERT_TRUE(resp) << resp.error().Message();
    json::Writer w;
    distribution::WriteDeleteModelResponse(w, *resp);
    std::string want = c.reply;
    // Ends because the ID put in is "sha256:" and lower-case hex, which never contains "ID"
    // itself.
    for (size_t p; (p = want.find("ID")) != std::string::npos;) want.replace(p, 2, t.id);
    EXPECT_EQ(w.Take(), want);
  }

  auto index = Index();
  std::map<std::string, std::vector<std::string>> by_id(index.begin(), index.end());
  EXPECT_EQ(by_id.at(keep.id), std::vector<std::string>{"ai/keep:1"}) << "the other model is untouched";
  if (c.deleted) {
    EXPECT_EQ(by_id.count(t.id), 0u);
    EXPECT_FALSE(testutil::Exists(BlobPath(t.layer_digests[0])));
    EXPECT_FALSE(testutil::Exists(Root() + "/bundles/sha256/" + t.id.substr(7)));
    EXPECT_TRUE(testutil::Exists(BlobPath(keep.layer_digests[0])));
  } else {
    ASSERT_EQ(by_id.count(t.id), 1u);
    EXPECT_EQ(by_id.at(t.id), c.tags_after);
    EXPECT_TRUE(testutil::Exists(BlobPath(t.layer_digests[0])));
  }
  ExpectStoreConsistent();
}

// Two forms because the replies differ: untagging by name reports the full form, while a delete by
// ID reports each tag as it was stored. ai/b has no tag part, so its full form gets :latest.
const std::string kA = "ai/a:v1", kAFull = "registry.vornik.ai/ai/a:v1";
const std::string kB = "ai/b", kBFull = "registry.vornik.ai/ai/b:latest";

// Rows by tag with two tags end with the model kept under ai/b, forced or not. Rows by ID or
// digest reference with two tags give a conflict without force and, with it, list both tags before
// the deletion.
INSTANTIATE_TEST_SUITE_P(
    Delete, DeleteTest,
    ::testing::Values(
        DeleteCase{"untagged_by_id", {}, By::kID, false, R"([{"Deleted":"ID"}])", false, {}, true},
        DeleteCase{"untagged_by_digest_ref", {}, By::kDigestRef, false, R"([{"Deleted":"ID"}])", false, {}, true},
        DeleteCase{"one_tag_by_tag", {kA}, By::kTag, false,
                   R"([{"Untagged":")" + kAFull + R"("},{"Deleted":"ID"}])", false, {}, true},
        DeleteCase{"one_tag_by_tag_forced", {kA}, By::kTag, true,
                   R"([{"Untagged":")" + kAFull + R"("},{"Deleted":"ID"}])", false, {}, true},
        DeleteCase{"one_tag_by_id", {kA}, By::kID, false, R"([{"Untagged":")" + kA + R"("},{"Deleted":"ID"}])",
                   false, {}, true},
        DeleteCase{"one_tag_by_digest_ref", {kA}, By::kDigestRef, false,
                   R"([{"Untagged":")" + kA + R"("},{"Deleted":"ID"}])", false, {}, true},
        DeleteCase{"two_tags_by_tag", {kA, kB}, By::kTag, false, R"([{"Untagged":")" + kAFull + R"("}])", false,
                   {kB}, false},
        DeleteCase{"two_tags_by_tag_forced_only_untags", {kA, kB}, By::kTag, true,
                   R"([{"Untagged":")" + kAFull + R"("}])", false, {kB}, false},
        DeleteCase{"two_tags_by_id_conflict", {kA, kB}, By::kID, false, "", true, {kA, kB}, false},
        DeleteCase{"two_tags_by_digest_ref_conflict", {kA, kB}, By::kDigestRef, false, "", true, {kA, kB}, false},
        DeleteCase{"two_tags_by_id_forced", {kA, kB}, By::kID, true,
                   R"([{"Untagged":")" + kA + R"("},{"Untagged":")" + kB + R"("},{"Deleted":"ID"}])", false, {}, true},
        DeleteCase{"two_tags_by_digest_ref_forced", {kA, kB}, By::kDigestRef, true,
                   R"([{"Untagged":")" + kA + R"("},{"Untagged":")" + kB + R"("},{"Deleted":"ID"}])", false, {},
                   true}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

TEST_F(LookupTest, DeleteLogsWhatItDoes) {
  ASSERT_TRUE(client->Tag(model.id, "ai/tiny:v1"));
  // The only tag goes and the model with it, so this one call logs both the untag and the delete.
  ASSERT_TRUE(client->DeleteModel("ai/tiny:v1", false));
  std::string log = Logs();
  for (const std::string& want : {std::string("level=info msg=\"Untagging model: ai/tiny:v1\""),
                                  "level=info msg=\"Deleting model: " + model.id + "\"",
                                  std::string("level=info msg=\"Successfully deleted model: ai/tiny:v1\"")}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_TRUE(Index().empty());
}

TEST_F(LookupTest, DeleteOfNothingMatching) {
  // force lifts the check on several tags and does not help here, so a missing model gives the
  // same error either way.
  for (bool force : {false, true}) {
    auto resp = client->DeleteModel("ai/nothing:here", force);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(errors::Is(resp.error(), distribution::ErrModelNotFound));
  }
  EXPECT_EQ(Index().size(), 1u);
}

}  // namespace
