/*
 * Pins the text and JSON forms of the backend mode and backend configuration, and how the GGUF
 * parse error behaves inside a chain of wrapped errors. Writing and reading JSON are tested apart:
 * one test compares exact strings, the other reads into configurations that already hold values,
 * so that replacing and keeping can be told apart. The error test wraps a parse error twice and
 * then asks what can still be found in the chain.
 */
#include "pkg/inference/inference.h"

#include <gtest/gtest.h>

#include "pkg/io/io.h"
#include "pkg/json/reader.h"
#include "pkg/strfmt/strfmt.h"

namespace inference {
namespace {

TEST(BackendMode, Text) {
  struct Case {
    std::uint8_t value;
    const char* want;
  } cases[] = {{0, "completion"}, {1, "embedding"}, {2, "unknown"}, {7, "unknown"}, {255, "unknown"}};
  for (const auto& c : cases) {
    BackendMode mode(c.value);
    EXPECT_EQ(mode.String(), c.want) << int(c.value);
    EXPECT_EQ(strfmt::Sprintf("%v|%s", mode, mode), std::string(c.want) + "|" + c.want);
  }
  EXPECT_EQ(BackendModeCompletion.value, 0);
  EXPECT_EQ(BackendModeEmbedding.value, 1);
  EXPECT_EQ(strfmt::Sprintf("inference/%s", BackendModeEmbedding), "inference/embedding");
  EXPECT_LT(BackendModeCompletion, BackendModeEmbedding);
}

TEST(BackendConfiguration, JSONLeavesOutZeroAndEmpty) {
  struct Case {
    BackendConfiguration config;
    const char* want;
  } cases[] = {
      {{0, {}}, "{}"},
      {{-1, {}}, R"({"context-size":-1})"},
      {{4096, {}}, R"({"context-size":4096})"},
      {{0, {"--threads", "4"}}, R"({"runtime-flags":["--threads","4"]})"},
      {{8192, {"--x=<a&b>"}}, R"({"context-size":8192,"runtime-flags":["--x=\u003ca\u0026b\u003e"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJSON(c.config), c.want);
}

TEST(BackendConfiguration, ReadsItsMembers) {
  auto v = json::Parse(R"({"Context-Size":2048,"runtime-flags":["-a","b"],"model":"x"})");
  ASSERT_TRUE(v);
  // Starting from -1 and "old" shows that a member which is present replaces what was there: the
  // flags end as -a and b, with no "old" before them. "Context-Size" still matches in its other
  // letter case, and "model" is ignored.
  BackendConfiguration c{-1, {"old"}};
  ASSERT_TRUE(ReadJSON(v->as_object(), c));
  EXPECT_EQ(c, (BackendConfiguration{2048, {"-a", "b"}}));

  BackendConfiguration kept{-1, {}};
  ASSERT_TRUE(ReadJSON(json::Parse("{}")->as_object(), kept));
  EXPECT_EQ(kept, (BackendConfiguration{-1, {}}));

  for (const char* bad : {R"({"context-size":"big"})", R"({"context-size":1.5})", R"({"runtime-flags":"-a"})"}) {
    BackendConfiguration c2;
    EXPECT_FALSE(ReadJSON(json::Parse(bad)->as_object(), c2)) << bad;
  }
}

TEST(ErrGGUFParse, MessageAndMatchingByType) {
  errors::Error cause = io::FromErrno("reading header", 5);
  errors::Error err = errors::Make<ErrGGUFParse>(cause);
  EXPECT_EQ(err.Message(), "failed to parse GGUF: " + cause.Message());

  // One layer is added by Errorf's %w and one by Wrap, so the lookup by type below has to pass
  // through both.
  errors::Error wrapped = errors::Wrap(strfmt::Errorf("estimating memory for %q: %w", "ai/x", err), "loading");
  EXPECT_EQ(wrapped.Message(), "loading: estimating memory for \"ai/x\": failed to parse GGUF: " + cause.Message());
  const ErrGGUFParse* found = errors::As<ErrGGUFParse>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->Err.SameAs(cause));

  // The cause is there for the text only.
  EXPECT_FALSE(errors::Is(err, cause));
  EXPECT_FALSE(errors::Is(wrapped, cause));
  EXPECT_EQ(errors::As<io::ErrnoError>(wrapped), nullptr);
  EXPECT_EQ(errors::As<ErrGGUFParse>(cause), nullptr);
}

}  // namespace
}  // namespace inference
