#pragma once
// Instants as the service's JSON carries them: RFC 3339 texts. A Time keeps
// the UTC offset it was read with, so a parsed time is written back as it
// came in.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace json {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z of the instant.
  std::int64_t unix_seconds = kZeroUnixSeconds;
  // Nanoseconds within the second, 0..999999999.
  std::int32_t nanos = 0;
  // East of UTC, in seconds; only affects how the instant is written.
  std::int32_t offset_seconds = 0;

  // A default Time is 0001-01-01T00:00:00Z, the zero instant that other
  // encoders of this format write for an unset time.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  // The current instant in UTC.
  static Time Now();
  // An instant given as nanoseconds since the Unix epoch.
  static Time FromUnixNanos(std::int64_t unix_nanos, std::int32_t offset_seconds = 0);

  // Nanoseconds since the Unix epoch; only meaningful for years 1678 to 2261.
  std::int64_t UnixNanos() const;
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  // Compare instants: the same moment at different offsets is equal.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// Reads "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999-07:00" and the
// like: four-digit year, 'T', optional fraction (digits beyond the ninth are
// dropped), then "Z" or ±hh:mm.
errors::Result<Time> ParseRFC3339(std::string_view text);

// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros and
// left out when zero, "Z" for offset 0.
std::string FormatRFC3339Nano(const Time& t);

// Year of t at its offset; JSON can only carry years 0 to 9999.
std::int64_t Year(const Time& t);

}  // namespace json
