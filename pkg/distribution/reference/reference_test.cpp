/*
 * Tests how reference text is split, completed and refused. Tables pair each text with its
 * expected full name, where an empty name means that the text must not parse. Besides the name,
 * the tests check that the original text survives unchanged and that errors quote what was
 * refused. The tag parser is tested alone first, then the combined parser that also accepts
 * digests.
 */
#include "pkg/distribution/reference/reference.h"

#include <gtest/gtest.h>

namespace {

// 64 lower-case hex digits, the length a sha256 digest needs; some rows below shorten it or change
// the algorithm to get a refusal.
const std::string kHex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Reference, TagRules) {
  struct Case {
    std::string text;
    std::string name;  // full name; empty when the text must not parse as a tag
  };
  const Case cases[] = {
      {"ai/smollm2", "registry.vornik.ai/ai/smollm2:latest"},
      {"ai/smollm2:latest", "registry.vornik.ai/ai/smollm2:latest"},
      {"vornik.ai/ai/smollm2", "registry.vornik.ai/ai/smollm2:latest"},
      {"registry.vornik.ai/ai/smollm2:latest", "registry.vornik.ai/ai/smollm2:latest"},
      {"smollm2", "registry.vornik.ai/library/smollm2:latest"},
      {"library/smollm2", "registry.vornik.ai/library/smollm2:latest"},
      {"vornik.ai/smollm2:Q4_K_M", "registry.vornik.ai/library/smollm2:Q4_K_M"},
      {"localhost:5000/foo", "localhost:5000/foo:latest"},       // the ":" belongs to the host
      {"localhost:5000/foo:v1.2", "localhost:5000/foo:v1.2"},
      {"localhost/foo", "registry.vornik.ai/localhost/foo:latest"},  // no "." or ":": a repository part
      {"example.com/smollm2", "example.com/smollm2:latest"},      // no "library/" off the default registry
      {"hf.co/org/Model", ""},                                    // upper case in the repository
      {"ai/Smollm2", ""},
      {"ai/x:", ""},                                              // empty tag
      {"ai/x:a/b", ""},                                           // "a/b" is no tag, so the repository has ":"
      {"a", ""},                                                  // repository too short
      {"ai/x:" + std::string(129, 't'), ""},
      {"ai/x:" + std::string(128, 't'), "registry.vornik.ai/ai/x:" + std::string(128, 't')},
      {"ai/x@sha256:" + kHex, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = reference::ParseTag(c.text);
    // ASSERT stops the test at the first row whose outcome is wrong. The parser's message is added
    // when a text that should have parsed did not.
    ASSERT_EQ(t.has_value(), !c.name.empty()) << c.text << (t ? "" : ": " + t.error().Message());
    if (t) {
      EXPECT_EQ(t->Name(), c.name) << c.text;
      // String() must give back the input even where Name() added a registry, namespace or tag.
      EXPECT_EQ(t->String(), c.text);
    }
  }
}

TEST(Reference, TagParts) {
  auto t = reference::ParseTag("vornik.ai/smollm2:v1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->registry, reference::kDefaultRegistry);
  // The stored repository stays as written; only Path(), and the names built from it, add
  // "library/".
  EXPECT_EQ(t->repository, "smollm2");
  EXPECT_EQ(t->Path(), "library/smollm2");
  EXPECT_EQ(t->tag, "v1");
  auto bad = reference::ParseTag("ai/X");
  ASSERT_FALSE(bad);
  // "ai" holds neither "." nor ":", so the whole of "ai/X" is the repository, and the message must
  // quote all of it.
  EXPECT_NE(bad.error().Message().find("\"ai/X\""), std::string::npos) << bad.error().Message();
}

TEST(Reference, AnyReference) {
  struct Case {
    std::string text;
    // Whether the result must hold a DigestRef; not looked at when name is empty.
    bool digest;
    std::string name;  // empty: no parse
  };
  // The bare ID row splits at its only ":": "sha256" becomes a one-part repository, hence
  // "library/", and the 64 digits pass as a tag because the limit is 128. The row with both a tag
  // and a digest fails because "ai/x:v1" is left as the repository, and ":" is not allowed there.
  const Case cases[] = {
      {"ai/x", false, "registry.vornik.ai/ai/x:latest"},
      {"ai/x@sha256:" + kHex, true, "registry.vornik.ai/ai/x@sha256:" + kHex},
      {"reg.io:5000/ai/x@sha256:" + kHex, true, "reg.io:5000/ai/x@sha256:" + kHex},
      {"x@sha256:" + kHex, false, ""},  // one-letter repository
      {"xy@sha256:" + kHex, true, "registry.vornik.ai/library/xy@sha256:" + kHex},
      {"ai/x@sha256:" + kHex.substr(1), false, ""},
      {"ai/x@md5:" + kHex, false, ""},
      {"ai/x:v1@sha256:" + kHex, false, ""},  // a tag and a digest together
      {"sha256:" + kHex, false, "registry.vornik.ai/library/sha256:" + kHex},  // a bare ID reads as a tag
  };
  for (const auto& c : cases) {
    auto r = reference::Parse(c.text);
    ASSERT_EQ(r.has_value(), !c.name.empty()) << c.text;
    if (!r) {
      // The combined parser reports one fixed message with the text unquoted, not the reason from
      // either attempt.
      EXPECT_EQ(r.error().Message(), "could not parse reference: " + c.text);
      continue;
    }
    // The name alone would not prove which form was chosen, so the variant's alternative is
    // checked too.
    EXPECT_EQ(std::holds_alternative<reference::DigestRef>(*r), c.digest) << c.text;
    EXPECT_EQ(reference::NameOf(*r), c.name);
    EXPECT_EQ(reference::StringOf(*r), c.text);
  }
}

}  // namespace
