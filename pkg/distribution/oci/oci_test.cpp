/*
 * Tests the manifest and configuration parsers on inline JSON. One manifest mixes known, unknown
 * and oddly cased members to show what is tolerated, and a list of broken texts shows what is not.
 * The configuration test covers both outcomes for layer IDs.
 */
#include "pkg/distribution/oci/oci.h"

#include <gtest/gtest.h>

namespace {

// 64 hex digits make a well-formed sha256 digest; two different letters show that the config and
// layer digests are not mixed up.
const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');

TEST(Manifest, ParsesLeniently) {
  // "LAYERS" is in capitals, and "unknown" and "extra" belong to no struct; the parse has to find
  // the first and skip the others.
  std::string raw = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",
    "config":{"mediaType":"application/vnd.vornik.ai.model.config.v0.1+json","size":12,"digest":")" + kA + R"("},
    "LAYERS":[{"mediaType":"application/vnd.vornik.ai.gguf.v3","size":5000000000,"digest":")" + kB + R"(",
               "annotations":{"org.opencontainers.image.title":"m.gguf"},"platform":{"os":"linux","os.version":"1"},
               "urls":["https://x"],"data":"aGk=","unknown":[1,2]}],
    "annotations":{"k":"v"},"extra":{"nested":true}})";
  auto m = oci::ParseManifest(raw);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->schema_version, 2);
  EXPECT_EQ(m->media_type, oci::kMediaTypeImageManifest);
  EXPECT_EQ(m->config.digest.String(), kA);
  EXPECT_EQ(m->config.size, 12);
  ASSERT_EQ(m->layers.size(), 1u);
  const auto& l = m->layers[0];
  // Above 4294967295, so a 32-bit size could not hold it.
  EXPECT_EQ(l.size, 5000000000);
  EXPECT_EQ(l.digest.String(), kB);
  EXPECT_EQ(l.annotations.at("org.opencontainers.image.title"), "m.gguf");
  ASSERT_TRUE(l.platform);
  EXPECT_EQ(l.platform->os_version, "1");
  EXPECT_EQ(l.urls, std::vector<std::string>{"https://x"});
  // The base64 text is expected as written, not decoded.
  EXPECT_EQ(l.data, "aGk=");
  EXPECT_EQ(m->annotations.at("k"), "v");
  EXPECT_FALSE(m->subject);
}

TEST(Manifest, Refusals) {
  // Where a row breaks a rule other than the digest's, any digest in it is valid, so the refusal
  // has to come from the size's type or the trailing text.
  const std::string cases[] = {
      "",
      "not json",
      "[1]",
      R"({"layers":[{"digest":"sha256:abc"}]})",                        // short digest
      R"({"config":{"digest":"sha512:)" + std::string(128, 'a') + "\"}}",  // only sha256
      R"({"layers":[{"digest":")" + kA + R"(","size":"12"}]})",         // size as text
      R"({"layers":{"a":1}})",
      R"({"schemaVersion":2.5})",
      R"({"config":{"digest":")" + kA + R"("}} trailing)",
  };
  for (const auto& raw : cases) EXPECT_FALSE(oci::ParseManifest(raw)) << raw;
}

TEST(ConfigFile, DiffIDs) {
  auto c = oci::ParseConfigFile(R"({"architecture":"amd64","rootfs":{"type":"layers","diff_ids":[")" + kA + R"("]}})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->rootfs.type, "layers");
  ASSERT_EQ(c->rootfs.diff_ids.size(), 1u);
  EXPECT_EQ(c->rootfs.diff_ids[0].String(), kA);
  // The bad ID is the sole member of rootfs, so nothing else can cause the refusal.
  EXPECT_FALSE(oci::ParseConfigFile(R"({"rootfs":{"diff_ids":["sha256:xyz"]}})"));
}

}  // namespace
