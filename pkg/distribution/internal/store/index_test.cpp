/*
 * Checks the model index at two levels: through a store in a temporary directory, where the JSON
 * files are compared as text, and directly on Index and IndexEntry values. The store tests add
 * models with Put, change tags or delete models, then read the result back through List or from
 * models.json. Entries keep the order in which they were added, so list[0] is the first model put.
 * Several tests edit or remove files behind an open store to show what it reads again.
 */
#include <gtest/gtest.h>

#include "pkg/distribution/internal/store/store.h"
#include "pkg/distribution/internal/store/testmodel.h"
#include "tests/support/testutil.h"

namespace {

using storetest::Put;

const std::string kGGUF = "application/vnd.vornik.ai.gguf.v3";

// Throws instead of returning null, so a store that cannot be opened fails the test at once.
std::unique_ptr<store::LocalStore> Open(const std::string& root) {
  auto s = store::LocalStore::New(root);
  if (!s) throw std::runtime_error(s.error().Message());
  return std::move(*s);
}

// The exact text matters here: two-space indentation, no newline at the end, and an empty array
// for a store that never held a model.
TEST(Layout, FreshStoreFilesByteForByte) {
  testutil::TempDir dir;
  std::string root = dir / "a/b/models";  // missing ancestors are created
  auto s = Open(root);
  EXPECT_EQ(testutil::ReadFile(root + "/layout.json"), "{\n  \"version\": \"1.0.0\"\n}");
  EXPECT_EQ(testutil::ReadFile(root + "/models.json"), "{\n  \"models\": []\n}");
  EXPECT_EQ(s->Version(), "1.0.0");
  EXPECT_EQ(s->RootPath(), root);
  // A second New changes nothing.
  testutil::WriteFile(root + "/models.json", "kept as is");
  // The content is not JSON, so this also shows that opening a store does not parse an existing
  // index.
  Open(root);
  EXPECT_EQ(testutil::ReadFile(root + "/models.json"), "kept as is");
}

// The store is already open when the file is broken and then removed, so Version has to look at
// the file on each call.
TEST(Layout, VersionUnknown) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  testutil::WriteFile(dir / "layout.json", "{broken");
  EXPECT_EQ(s->Version(), "unknown");
  std::remove((dir / "layout.json").c_str());
  EXPECT_EQ(s->Version(), "unknown");
}

// Files list the layer digests first and the config digest last. The model without tags has null
// there, and deleting both models turns the whole list into null.
TEST(Index, FileFormWithEntriesAndNull) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto a = Put(*s, {{kGGUF, "weights a"}});
  ASSERT_TRUE(s->AddTags(a.id, {"ai/a", "ai/b:v1"}));
  auto b = Put(*s, {{kGGUF, "weights b"}});
  EXPECT_EQ(testutil::ReadFile(dir / "models.json"),
            "{\n  \"models\": [\n    {\n      \"id\": \"" + a.id + "\",\n      \"tags\": [\n        \"ai/a\",\n"
            "        \"ai/b:v1\"\n      ],\n      \"files\": [\n        \"" + a.layer_digests[0] + "\",\n        \"" +
            a.config_digest + "\"\n      ]\n    },\n    {\n      \"id\": \"" + b.id +
            "\",\n      \"tags\": null,\n      \"files\": [\n        \"" + b.layer_digests[0] + "\",\n        \"" +
            b.config_digest + "\"\n      ]\n    }\n  ]\n}");
  ASSERT_TRUE(s->Delete(a.id));
  ASSERT_TRUE(s->Delete(b.id));
  EXPECT_EQ(testutil::ReadFile(dir / "models.json"), "{\n  \"models\": null\n}");
  auto list = s->List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(Index, MissingIndexIsEmptyAndComesBack) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  std::remove((dir / "models.json").c_str());
  std::remove((dir / "layout.json").c_str());
  auto list = s->List();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
  // With no index file present, adding a model starts from an empty index and writes the file
  // anew.
  Put(*s, {{kGGUF, "w"}});
  EXPECT_EQ(s->List()->size(), 1u);
  // Every index write re-creates a missing layout file.
  EXPECT_EQ(testutil::ReadFile(dir / "layout.json"), "{\n  \"version\": \"1.0.0\"\n}");
}

TEST(Index, CorruptIndexFails) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  // Valid JSON with a number where the ID must be a string, so decoding fails rather than parsing.
  testutil::WriteFile(dir / "models.json", "{\"models\": [{\"id\": 5}]}");
  auto list = s->List();
  ASSERT_FALSE(list);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the decoder and
  // is left open. List and AddTags wrap the same failure with different prefixes.
  EXPECT_EQ(list.error().Message().rfind("reading models index: unmarshaling models: ", 0), 0u)
      << list.error().Message();
  EXPECT_EQ(s->AddTags("x", {}).error().Message().rfind("reading models file: unmarshaling models: ", 0), 0u);
}

TEST(Index, TagsMove) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto a = Put(*s, {{kGGUF, "a"}});
  auto b = Put(*s, {{kGGUF, "b"}});
  ASSERT_TRUE(s->AddTags(b.id, {"ai/x:latest"}));
  // Without a tag part the name means "latest", so this is the tag the other model holds and it
  // moves over. It is stored in the new spelling.
  ASSERT_TRUE(s->AddTags(a.id, {"ai/x"}));
  auto list = *s->List();
  EXPECT_EQ(list[0].tags, std::vector<std::string>{"ai/x"});
  EXPECT_TRUE(list[1].tags.empty());
  // The same full name again adds nothing.
  ASSERT_TRUE(s->AddTags(a.id, {"ai/x:latest", "registry.vornik.ai/ai/x", "vornik.ai/ai/x:latest"}));
  EXPECT_EQ((*s->List())[0].tags, std::vector<std::string>{"ai/x"});
  // A tag reference that matches a model names it too.
  ASSERT_TRUE(s->AddTags("ai/x", {"smollm2"}));
  // A name without a slash belongs to "library", so this takes "smollm2" away from the first
  // model.
  ASSERT_TRUE(s->AddTags(b.id, {"library/smollm2"}));
  list = *s->List();
  EXPECT_EQ(list[0].tags, std::vector<std::string>{"ai/x"});
  EXPECT_EQ(list[1].tags, std::vector<std::string>{"library/smollm2"});
}

TEST(Index, AddTagsIsAllOrNothing) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto a = Put(*s, {{kGGUF, "a"}});
  std::string before = testutil::ReadFile(dir / "models.json");
  // The first tag is valid and the second has nothing after its colon. The file must stay as it
  // was, so the first may not be saved on its own.
  auto st = s->AddTags(a.id, {"ai/a", "ai/b:"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("tagging model: invalid tag: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(testutil::ReadFile(dir / "models.json"), before);
  auto missing = s->AddTags("ai/nobody", {"ai/c"});
  ASSERT_FALSE(missing);
  // The error is wrapped with a prefix, yet errors::Is still finds the original one.
  EXPECT_TRUE(errors::Is(missing.error(), store::ErrModelNotFound));
  EXPECT_EQ(missing.error().Message(), "tagging model: model not found");
  EXPECT_EQ(testutil::ReadFile(dir / "models.json"), before);
}

TEST(Index, RemoveTagsNames) {
  testutil::TempDir dir;
  auto s = Open(dir.path());
  auto a = Put(*s, {{kGGUF, "a"}});
  ASSERT_TRUE(s->AddTags(a.id, {"ai/x", "ai/y"}));
  // Full names come back for both tags, although no model ever carried the second.
  auto names = s->RemoveTags({"ai/x:latest", "ai/never"});
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"registry.vornik.ai/ai/x:latest", "registry.vornik.ai/ai/never:latest"}));
  EXPECT_EQ((*s->List())[0].tags, std::vector<std::string>{"ai/y"});
  // A tag that does not parse: earlier ones are saved, the error names the cause.
  auto bad = s->RemoveTags({"ai/y", "Bad/Tag"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("untagging model: ", 0), 0u);
  EXPECT_TRUE((*s->List())[0].tags.empty());
}

TEST(Index, MatchesReference) {
  const std::string hex = std::string(64, 'a');
  // The middle tag does not parse. It sits before a valid one to show that the search goes on past
  // it.
  store::IndexEntry e{"sha256:" + hex, {"ai/smollm2", "Broken:Tag:", "example.com/org/m:v2"}, {}};
  struct Case {
    std::string ref;
    bool match;
  };
  const Case cases[] = {
      {"sha256:" + hex, true},
      {"ai/any@sha256:" + hex, true},
      {"reg.io/other/repo@sha256:" + hex, true},
      {"sha256:" + hex.substr(0, 12), false},  // a shortened ID
      {hex, false},
      {"ai/smollm2", true},
      {"ai/smollm2:latest", true},
      {"vornik.ai/ai/smollm2", true},
      {"registry.vornik.ai/ai/smollm2:latest", true},
      {"ai/smollm2:v1", false},
      {"AI/smollm2", false},  // upper case in the repository never parses
      {"example.com/org/m:v2", true},
      {"example.com/org/m", false},
      {"ai/any@sha256:" + std::string(64, 'b'), false},  // a digest never matches through tags
  };
  for (const auto& c : cases) EXPECT_EQ(e.MatchesReference(c.ref), c.match) << c.ref;
  // The reference equals the stored tag letter for letter but still fails, because neither side
  // parses with an upper-case repository.
  store::IndexEntry upper{"sha256:" + hex, {"ai/Model"}, {}};
  EXPECT_FALSE(upper.MatchesReference("ai/Model"));
  store::IndexEntry lib{"sha256:" + hex, {"smollm2"}, {}};
  EXPECT_TRUE(lib.MatchesReference("library/smollm2:latest"));
  EXPECT_TRUE(lib.MatchesReference("vornik.ai/library/smollm2"));
}

// The operations return new values and leave idx as it was, so each step below starts from the
// same two entries.
TEST(Index, ValueOperations) {
  store::Index idx;
  idx.models = {{"sha256:" + std::string(64, '1'), {"ai/a"}, {}}, {"sha256:" + std::string(64, '2'), {"ai/a:v2"}, {}}};
  auto tagged = idx.Tag("ai/a:v2", "ai/a");  // both the match and the move
  ASSERT_TRUE(tagged);
  EXPECT_TRUE(tagged->models[0].tags.empty());
  EXPECT_EQ(tagged->models[1].tags, (std::vector<std::string>{"ai/a:v2", "ai/a"}));
  // The ID is already present, so nothing is added.
  EXPECT_EQ(idx.Add(idx.models[0]).models.size(), 2u);
  auto removed = idx.Remove("ai/a");
  ASSERT_EQ(removed.models.size(), 1u);
  // The position is still 1 because Remove worked on a copy; in removed, the same entry is at 0.
  EXPECT_EQ(idx.Find("ai/a:v2")->second, 1u);
  auto un = idx.UnTag("ai/a");
  ASSERT_TRUE(un);
  EXPECT_EQ(un->first.Name(), "registry.vornik.ai/ai/a:latest");
  EXPECT_TRUE(un->second.models[0].tags.empty());
  EXPECT_FALSE(idx.UnTag("ai/a:"));
}

}  // namespace
