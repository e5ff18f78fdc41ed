/*
 * Checks that digest text parses in one strict spelling only, and that the incremental Hasher
 * agrees with the one-shot FromBytes, knows sha512 as well as sha256 and refuses md5 with an error
 * that names it.
 */
#include "pkg/distribution/digest/digest.h"

#include <gtest/gtest.h>

namespace {

// The SHA-256 of empty input, 64 hex digits, so the cases below can cut or lengthen it by one.
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Digest, ParseStrict) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"sha256:" + kEmpty, true},
      {"sha256:" + kEmpty.substr(1), false},            // 63 digits
      {"sha256:" + kEmpty + "0", false},                // 65 digits
      {"SHA256:" + kEmpty, false},                      // algorithm case
      {"sha512:" + kEmpty, false},                      // only sha256
      {"sha256:E3" + kEmpty.substr(2), false},          // upper-case hex
      {"sha256:" + kEmpty.substr(0, 63) + "g", false},  // not hex
      {"sha256::" + kEmpty.substr(1), false},           // two colons
      {kEmpty, false},                                  // no colon
      {"", false},
  };
  for (const auto& c : cases) {
    auto d = digest::Parse(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      EXPECT_EQ(d->String(), c.text);
    } else {
      // rfind with position 0 matches only at the start, so 0 means the message begins with the
      // prefix.
      EXPECT_EQ(d.error().Message().rfind("invalid digest \"", 0), 0u) << d.error().Message();
    }
  }
}

TEST(Digest, HashesIncrementallyLikeAtOnce) {
  EXPECT_EQ(digest::FromBytes("").String(), "sha256:" + kEmpty);
  EXPECT_EQ(digest::FromBytes("abc").hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto h = digest::Hasher::New("sha256");
  ASSERT_TRUE(h);
  h->Write("a");
  // An empty write must leave the running hash as it was.
  h->Write("");
  h->Write("bc");
  EXPECT_EQ(h->Sum(), digest::FromBytes("abc"));

  auto h512 = digest::Hasher::New("sha512");
  ASSERT_TRUE(h512);
  h512->Write("abc");
  auto d = h512->Sum();
  EXPECT_EQ(d.algorithm, "sha512");
  EXPECT_EQ(d.hex.substr(0, 16), "ddaf35a193617aba");
  // 512 bits are 64 bytes, at two hex digits each.
  EXPECT_EQ(d.hex.size(), 128u);

  auto md5 = digest::Hasher::New("md5");
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error().Message(), "unsupported hash algorithm \"md5\"");
}

}  // namespace
