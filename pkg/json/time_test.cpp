/*
 * Checks the texts and instants that json::Time parsing and formatting produce. Texts go through
 * ParseRFC3339 and back through FormatRFC3339Nano, and separate checks compare stored fields with
 * known numbers, since two errors could cancel out in a round trip. Malformed texts must be
 * refused. Only the last test depends on the system clock; the others use fixed input.
 */
#include "pkg/json/time.h"

#include <gtest/gtest.h>

namespace json {
namespace {

TEST(Time, RoundTripKeepsOffsetAndTrimsFraction) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Input and output differ where the text has more than one spelling or too many digits: trailing
  // zeros, an all-zero fraction, a tenth digit, and +00:00, which comes back as Z.
  const Case cases[] = {
      {"2024-01-02T03:04:05.5+01:00", "2024-01-02T03:04:05.5+01:00"},
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.120Z", "2024-01-02T03:04:05.12Z"},
      {"2024-01-02T03:04:05.000000000Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.000000001-07:30", "2024-01-02T03:04:05.000000001-07:30"},
      // Digits past the ninth cannot be kept.
      {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {"2024-02-29T23:59:59-00:30", "2024-02-29T23:59:59-00:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999+14:00", "9999-12-31T23:59:59.999999999+14:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // ASSERT leaves the test on failure, so *t is not read without a value.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out) << c.in;
  }
}

TEST(Time, ParsedInstant) {
  auto t = ParseRFC3339("2024-01-02T03:04:05.5+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unix_seconds, 1704161045);  // 2024-01-02T02:04:05Z
  EXPECT_EQ(t->nanos, 500000000);
  EXPECT_EQ(t->offset_seconds, 3600);

  auto epoch = ParseRFC3339("1970-01-01T00:00:00Z");
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(epoch->UnixNanos(), 0);

  auto utc = ParseRFC3339("2024-01-02T02:04:05.5Z");
  ASSERT_TRUE(utc.has_value());
  // The offsets are 3600 and 0, yet the two are equal because comparison ignores offset_seconds.
  EXPECT_EQ(*t, *utc);  // same instant, other offset
  EXPECT_LT(*epoch, *t);
}

TEST(Time, RejectsMalformed) {
  // Each entry breaks one rule of the parser; the empty text, the one without a zone and the
  // two-digit year already fail on length.
  const char* bad[] = {
      "",
      "2024-01-02T03:04:05",        // no zone
      "2024-01-02 03:04:05Z",       // blank instead of T
      "2024-01-02t03:04:05Z",       // lower-case t
      "2024-01-02T03:04:05z",       // lower-case z
      "2024-02-30T00:00:00Z",       // no such day
      "2023-02-29T00:00:00Z",       // not a leap year
      "2024-13-01T00:00:00Z",       //
      "2024-01-02T24:00:00Z",       //
      "2024-01-02T03:60:00Z",       //
      "2024-01-02T03:04:60Z",       //
      "2024-01-02T03:04:05+1:00",   //
      "2024-01-02T03:04:05+24:00",  //
      "2024-01-02T03:04:05+0100",   //
      "2024-01-02T03:04:05.Z",      // fraction without digits
      "2024-01-02T03:04:05,5Z",     //
      "24-01-02T03:04:05Z",         //
      "2024-01-02T03:04:05Zjunk",   //
      "+2024-01-02T03:04:05Z",      //
  };
  for (const char* s : bad) EXPECT_FALSE(ParseRFC3339(s).has_value()) << s;
}

TEST(Time, ZeroValueAndUnixNanos) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");

  // One nanosecond before the epoch needs rounding down: second -1 with 999999999 nanoseconds.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(-1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixNanos(-1).UnixNanos(), -1);
  // The instant is 02:04:05.5Z on 2 January, so five hours west it is still 1 January.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(1704161045500000000, -5 * 3600)),
            "2024-01-01T21:04:05.5-05:00");

  Time now = Time::Now();
  EXPECT_EQ(now.offset_seconds, 0);
  EXPECT_GT(now.unix_seconds, 1704067200);  // later than 2024-01-01
  auto again = ParseRFC3339(FormatRFC3339Nano(now));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, now);
}

}  // namespace
}  // namespace json
