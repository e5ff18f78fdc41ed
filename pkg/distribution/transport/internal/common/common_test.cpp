/*
 * Table tests that fix which header spellings the helpers accept and what they return on failure.
 * The range tables compare each result field even when ok is false, so callers can rely on the
 * failure values as well as on the flag.
 */
#include "pkg/distribution/transport/internal/common/common.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(SupportsRange, Table) {
  struct Case {
    std::vector<std::string> values;  // Accept-Ranges fields in order
    bool want;
  };
  const Case cases[] = {
      {{"bytes"}, true},
      {{"Bytes"}, true},
      {{" bytes "}, true},
      {{"none, BYTES"}, true},
      {{"none"}, false},
      {{""}, false},
      {{}, false},
      {{"bytesx"}, false},
      {{"none", "bytes"}, false},  // only the first field counts
      {{"bytes", "none"}, true},
  };
  for (const auto& c : cases) {
    http::Header h;
    // Fields are added under a lower-case name while SupportsRange asks for "Accept-Ranges", so
    // the lookup must ignore case. Add keeps repeated fields apart, and an empty list leaves the
    // header absent.
    for (const auto& v : c.values) h.Add("accept-ranges", v);
    EXPECT_EQ(SupportsRange(h), c.want) << testing::PrintToString(c.values);
  }
}

TEST(ScrubConditionalHeaders, RemovesTheFourAndKeepsTheRest) {
  http::Header h;
  h.Set("If-None-Match", "\"a\"");
  // The lower-case name checks that deletion ignores case too.
  h.Set("if-modified-since", "x");
  h.Set("If-Match", "\"b\"");
  h.Set("If-Unmodified-Since", "y");
  // If-Range has to survive the scrub, as do headers unrelated to conditions, such as credentials.
  h.Set("If-Range", "\"c\"");
  h.Set("Authorization", "Bearer t");
  ScrubConditionalHeaders(h);
  EXPECT_FALSE(h.Has("If-None-Match"));
  EXPECT_FALSE(h.Has("If-Modified-Since"));
  EXPECT_FALSE(h.Has("If-Match"));
  EXPECT_FALSE(h.Has("If-Unmodified-Since"));
  EXPECT_EQ(h.Get("If-Range"), "\"c\"");
  EXPECT_EQ(h.Get("Authorization"), "Bearer t");
}

TEST(IsWeakETag, Table) {
  EXPECT_TRUE(IsWeakETag("W/\"x\""));
  EXPECT_TRUE(IsWeakETag("w/\"x\""));
  EXPECT_TRUE(IsWeakETag("  W/\"x\""));
  // Here W/ stands inside the quotes and is part of the tag's text, so the tag is strong.
  EXPECT_FALSE(IsWeakETag("\"W/x\""));
  EXPECT_FALSE(IsWeakETag("\"x\""));
  EXPECT_FALSE(IsWeakETag(""));
  // A lone W is shorter than the two-character marker; the size test must stop before etag[1] is
  // read.
  EXPECT_FALSE(IsWeakETag("W"));
}

TEST(ParseSingleRange, Table) {
  struct Case {
    std::string in;
    int64_t first, last;
    bool ok;
  };
  // The last two rows sit on either side of the 64-bit limit: 9223372036854775807 is accepted,
  // while a longer run of nines overflows and fails. "bytes=--1" fails because its first dash
  // leaves the start empty.
  const Case cases[] = {
      {"bytes=0-", 0, -1, true},
      {"bytes=100-199", 100, 199, true},
      {"  BYTES= 5 - 5 ", 5, 5, true},
      {"Bytes=7-\t", 7, -1, true},
      {"bytes=+3-4", 3, 4, true},
      {"", 0, -1, false},
      {"   ", 0, -1, false},
      {"bytes=", 0, -1, false},
      {"bytes=10", 0, -1, false},       // no dash
      {"bytes=-500", 0, -1, false},     // suffix range
      {"bytes=0-1,5-6", 0, -1, false},  // two ranges
      {"bytes=0-1,", 0, -1, false},
      {"bytes=5-4", 0, -1, false},   // last before first
      {"bytes=x-4", 0, -1, false},
      {"bytes=1-y", 0, -1, false},
      {"bytes=1.5-", 0, -1, false},
      {"bytes=--1", 0, -1, false},
      {"bytes 0-1", 0, -1, false},  // Content-Range form
      {"items=0-1", 0, -1, false},
      {"bytes=99999999999999999999-", 0, -1, false},  // overflows 64 bits
      {"bytes=9223372036854775807-", 9223372036854775807LL, -1, true},
  };
  for (const auto& c : cases) {
    auto r = ParseSingleRange(c.in);
    EXPECT_EQ(r.ok, c.ok) << c.in;
    // "bytes=5-4" has already read 5 when it fails, yet must report 0: partly parsed numbers do
    // not leak into the result.
    EXPECT_EQ(r.first, c.first) << c.in;
    EXPECT_EQ(r.last, c.last) << c.in;
  }
}

TEST(ParseContentRange, Table) {
  struct Case {
    std::string in;
    int64_t first, last, size;
    bool ok;
  };
  // In "bytes -1/2" the dash is taken as the separator, not as a sign, so the first number is
  // empty and the row fails.
  const Case cases[] = {
      {"bytes 0-99/1000", 0, 99, 1000, true},
      {"bytes 400-999/1000", 400, 999, 1000, true},
      {"BYTES 1-2/*", 1, 2, -1, true},
      {"  bytes  10 - 20 / 30 ", 10, 20, 30, true},
      {"bytes 20-10/5", 20, 10, 5, true},  // no ordering check
      {"bytes 0--1/10", 0, -1, 10, true},  // no sign check
      {"bytes */1000", 0, -1, -1, false},  // the 416 form
      {"", 0, -1, -1, false},
      {"bytes=0-1/2", 0, -1, -1, false},
      {"bytes 0-1", 0, -1, -1, false},   // no size
      {"bytes 01/2", 0, -1, -1, false},  // no dash
      {"bytes a-1/2", 0, -1, -1, false},
      {"bytes 0-b/2", 0, -1, -1, false},
      {"bytes 0-1/c", 0, -1, -1, false},
      {"bytes 0-1/", 0, -1, -1, false},
      {"bytes -1/2", 0, -1, -1, false},
  };
  for (const auto& c : cases) {
    auto r = ParseContentRange(c.in);
    EXPECT_EQ(r.ok, c.ok) << c.in;
    EXPECT_EQ(r.first, c.first) << c.in;
    EXPECT_EQ(r.last, c.last) << c.in;
    // A size of -1 can mean "*" or failure; only ok tells the two apart.
    EXPECT_EQ(r.size, c.size) << c.in;
  }
}

}  // namespace
}  // namespace common
