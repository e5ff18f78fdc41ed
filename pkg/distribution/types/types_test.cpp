/*
 * Pins down the JSON form of the model config and of the config file around it. One test writes
 * with WriteConfig, one reads with ReadConfig, and one parses a whole file with ParseConfigFile,
 * with both accepted and rejected input.
 */
#include "pkg/distribution/types/types.h"

#include <gtest/gtest.h>

#include "pkg/json/reader.h"

namespace {

TEST(Config, WritesNonEmptyMembersInOrder) {
  types::Config c;
  c.size = "1<2";
  c.format = "gguf";
  c.gguf = {{"z", "1"}, {"a", "&"}};
  // A zero that was set must still be written, while the empty Config below yields no member at
  // all: presence decides, not the value.
  c.context_size = 0;
  json::Writer w;
  types::WriteConfig(w, c);
  ASSERT_TRUE(w.Status());
  EXPECT_EQ(w.str(), R"({"format":"gguf","size":"1\u003c2","gguf":{"a":"\u0026","z":"1"},"context_size":0})");
  json::Writer empty;
  types::WriteConfig(empty, types::Config{});
  EXPECT_EQ(empty.str(), "{}");
}

TEST(Config, ReadsLeniently) {
  // The capital F must still fill format, and the unknown member must be skipped without an error.
  auto v = json::Parse(R"({"Format":"gguf","context_size":8192,"unknown":{"x":1},"gguf":{"k":"v"}})");
  ASSERT_TRUE(v);
  auto c = types::ReadConfig(*v);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->format, "gguf");
  EXPECT_EQ(c->context_size, std::optional<std::uint64_t>(8192));
  EXPECT_EQ(c->gguf.at("k"), "v");
  auto absent = types::ReadConfig(*json::Parse("{}"));
  EXPECT_FALSE(absent->context_size.has_value());
  EXPECT_FALSE(types::ReadConfig(*json::Parse(R"({"gguf":["a"]})")));
  EXPECT_FALSE(types::ReadConfig(*json::Parse(R"({"context_size":-1})")));
}

TEST(ConfigFile, Members) {
  // A sha256 digest needs 64 hex digits, so this one parses and the three digits of sha256:abc
  // below do not.
  const std::string hex(64, 'c');
  auto f = types::ParseConfigFile(R"({"config":{"format":"gguf"},"descriptor":{"created":"2025-01-02T03:04:05.5Z"},
      "rootfs":{"type":"rootfs","diff_ids":["sha256:)" + hex + R"("]}})");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->config.format, "gguf");
  ASSERT_TRUE(f->descriptor.created);
  EXPECT_EQ(json::FormatRFC3339Nano(*f->descriptor.created), "2025-01-02T03:04:05.5Z");
  EXPECT_EQ(f->rootfs.diff_ids.at(0).hex, hex);
  EXPECT_FALSE(types::ParseConfigFile(R"({"descriptor":{"created":"yesterday"}})"));
  EXPECT_FALSE(types::ParseConfigFile(R"({"rootfs":{"diff_ids":["sha256:abc"]}})"));
  EXPECT_FALSE(types::ParseConfigFile(R"({"config":[]})"));
  EXPECT_TRUE(types::ParseConfigFile(R"({"config":null,"descriptor":{}})"));
}

}  // namespace
