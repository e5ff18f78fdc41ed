// Name completion and the two JSON views of a stored model.

#include "pkg/inference/models/models.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Each row pins one branch of NormalizeModelName; the host, Hugging Face and bare ID rows depend
// on the order in which it tests them.
TEST(NormalizeModelName, Table) {
  // Exactly 64 lower-case hex digits, the one shape accepted as a bare ID.
  const std::string id = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"mymodel", "ai/mymodel:latest"},
      {"mymodel:q8", "ai/mymodel:q8"},
      {"org/model", "org/model:latest"},
      {"org/model:q4", "org/model:q4"},
      {"a:b:c", "ai/a:b:c"},
      {"mymodel:", "ai/mymodel:"},
      // Registry hosts: a dot or a colon in the first component.
      {"registry.example.com/org/model", "registry.example.com/org/model:latest"},
      {"registry.example.com/org/model:q4", "registry.example.com/org/model:q4"},
      {"registry.example.com:5000/org/model", "registry.example.com:5000/org/model"},
      {"localhost:5000/org/model", "localhost:5000/org/model"},
      {"localhost:5000/org/model:q4", "localhost:5000/org/model:q4"},
      {"127.0.0.1:5000/ai/tiny", "127.0.0.1:5000/ai/tiny"},
      // A leading slash is never a host.
      {"/org/model", "/org/model:latest"},
      // The Hugging Face short domain, exactly as written, is lowered whole.
      {"hf.co/Org/Model-GGUF", "hf.co/org/model-gguf:latest"},
      {"hf.co/Org/Model-GGUF:Q4_K_M", "hf.co/org/model-gguf:q4_k_m"},
      {"HF.co/Org/Model", "HF.co/Org/Model:latest"},
      // Bare model IDs stay as they are; digest references keep their digest.
      {id, id},
      {"org/model@" + id, "org/model@" + id},
      {"model@" + id, "ai/model@" + id},
      // Not a model ID: wrong length or upper-case digits.
      {"sha256:abc", "ai/sha256:abc"},
      {"sha256:" + std::string(64, 'A'), "ai/sha256:" + std::string(64, 'A')},
  };
  // EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it; the input is
  // printed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(models::NormalizeModelName(c.in), c.want) << "input " << c.in;
}

// A stored model with chosen answers.
class FakeModel final : public types::Model {
 public:
  // The conversions under test never ask for the path getters, so empty answers are enough for
  // them.
  errors::Result<std::string> ChatTemplatePath() const override { return std::string(); }
  errors::Result<types::Config> Config() const override {
    if (config_err) return errors::Fail(config_err);
    return config;
  }
  errors::Result<std::string> ConfigArchivePath() const override { return std::string(); }
  errors::Result<types::Descriptor> Descriptor() const override {
    if (desc_err) return errors::Fail(desc_err);
    return desc;
  }
  errors::Result<std::vector<std::string>> GGUFPaths() const override { return std::vector<std::string>{}; }
  errors::Result<std::string> ID() const override {
    if (id_err) return errors::Fail(id_err);
    return id;
  }
  errors::Result<std::string> MMPROJPath() const override { return std::string(); }
  errors::Result<std::vector<std::string>> SafetensorsPaths() const override { return std::vector<std::string>{}; }
  std::vector<std::string> Tags() const override { return tags; }

  std::string id = "sha256:" + std::string(64, '1');
  std::vector<std::string> tags;
  types::Descriptor desc;
  types::Config config;
  // A default Error tests false, so a getter fails only after a test has set its error here.
  errors::Error id_err, desc_err, config_err;
};

// The type of v selects the WriteJSON overload, so one helper serves single records and lists
// alike.
template <class T>
std::string JSON(const T& v) {
  json::Writer w;
  models::WriteJSON(w, v);
  // Checks the writer's status before its text is taken, so a writer failure shows up as itself
  // and not just as a text mismatch.
  EXPECT_TRUE(w.Status());
  return w.Take();
}

TEST(ToModel, TagsCreatedAndConfig) {
  FakeModel m;
  m.tags = {"ai/x:latest", "ai/x:q4"};
  // Half a second past 1735787045; the expected JSON shows the fraction dropped.
  m.desc.created = json::Time::FromUnixNanos(1735787045'500000000);
  m.config.format = "gguf";
  m.config.gguf = {{"general.architecture", "llama"}, {"a<b", "x&y"}};
  auto r = models::ToModel(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(JSON(*r), R"({"id":"sha256:)" + std::string(64, '1') +
                          R"(","tags":["ai/x:latest","ai/x:q4"],"created":1735787045,"config":{"format":"gguf",)"
                          R"("gguf":{"a\u003cb":"x\u0026y","general.architecture":"llama"}}})");
  // The same model in the other view: only the first of its two tags survives, as the id, and the
  // config is absent.
  auto o = models::ToOpenAI(m);
  ASSERT_TRUE(o);
  EXPECT_EQ(JSON(*o), R"({"id":"ai/x:latest","object":"model","created":1735787045,"owned_by":"vornik"})");
}

// With no tags the model view leaves the key out while the OpenAI view falls back to the ID; a
// missing time is written as 0, not omitted.
TEST(ToModel, NoTagsNoCreated) {
  FakeModel m;
  auto r = models::ToModel(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(JSON(*r), R"({"id":")" + m.id + R"(","created":0,"config":{}})");
  auto o = models::ToOpenAI(m);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ID, m.id);
  EXPECT_EQ(o->Created, 0);
}

TEST(ToModel, CreatedBeforeEpochRoundsDown) {
  FakeModel m;
  // This is -1.5 seconds. Rounding down gives -2, where truncation toward zero would give -1.
  m.desc.created = json::Time::FromUnixNanos(-1'500000000);
  EXPECT_EQ(models::ToModel(m)->Created, -2);
}

// Both conversions run against the same single failure, which pins their differing texts for the
// ID step: "get id" against "get model ID".
TEST(ToModel, FailuresNameTheirStep) {
  const errors::Error cause = errors::New("boom");
  struct Case {
    int which;  // 0 descriptor, 1 id, 2 config
    std::string model_text, openai_text;
  } cases[] = {
      {0, "get descriptor: boom", "get descriptor: boom"},
      {1, "get id: boom", "get model ID: boom"},
      {2, "get config: boom", ""},  // ToOpenAI does not read the config
  };
  for (const auto& c : cases) {
    // A fresh model per row keeps the previous row's error from leaking into this one.
    FakeModel m;
    (c.which == 0 ? m.desc_err : c.which == 1 ? m.id_err : m.config_err) = cause;
    auto r = models::ToModel(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.model_text);
    // The wrapping must keep the cause in the chain, so callers can still match it and not only
    // read its text.
    EXPECT_TRUE(errors::Is(r.error(), cause));
    auto o = models::ToOpenAI(m);
    // An empty expected text means that ToOpenAI must succeed despite the error that was set.
    if (c.openai_text.empty()) {
      EXPECT_TRUE(o);
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Message(), c.openai_text);
    }
  }
}

TEST(ToOpenAIList, EmptyIsAnArrayAndFailuresAreWrapped) {
  auto empty = models::ToOpenAIList({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(JSON(*empty), R"({"object":"list","data":[]})");

  auto good = std::make_shared<FakeModel>();
  good->tags = {"ai/a:latest"};
  auto bad = std::make_shared<FakeModel>();
  bad->id_err = errors::New("no manifest");
  // The same model twice yields two entries: the list isn't deduplicated.
  auto list = models::ToOpenAIList({good, good});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Data.size(), 2u);
  // The good model comes first, so this shows that a later failure discards entries already
  // converted.
  auto failed = models::ToOpenAIList({good, bad});
  ASSERT_FALSE(failed);
  // Two layers of wrapping, the list's outside and the failed step's inside, ahead of the cause.
  EXPECT_EQ(failed.error().Message(), "convert model: get model ID: no manifest");
}

TEST(ModelList, EmptyListIsAnEmptyArray) { EXPECT_EQ(JSON(std::vector<models::Model>{}), "[]"); }

}  // namespace
