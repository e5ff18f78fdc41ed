/*
 * Converts between RFC 3339 texts and instants held as Unix seconds, nanoseconds and a UTC offset.
 * Parsing checks the fields, counts days with DaysFromCivil and subtracts the offset to reach UTC;
 * formatting adds the offset back and splits the local time through FloorDiv and CivilFromDays.
 * The two calendar helpers are inverses of each other, and rounding down keeps instants before
 * 1970 on the right day.
 */
#include "pkg/json/time.h"

#include <chrono>
#include <cstdio>

namespace json {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so a leap day comes last in its year and shifts no month start.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11; five months from March span 153 days. For 1 March
  // the result is (0 + 2) / 5 + 1 - 1 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Inverse of DaysFromCivil. Day -719162 becomes 306 after the shift, which is March-based month
// 10, day 1: 0001-01-01.
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing. The last day of an era, 146096, gives (146096 - 100 +
  // 4 - 1) / 365 = 399; dividing it directly would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Rounds down where C++ division rounds towards zero: -1 by 86400 gives -1, leaving second 86399
// of the day before.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of text[pos, pos+n) as a number in [lo, hi]; -1 when not.
int ParseField(std::string_view text, std::size_t pos, std::size_t n, int lo, int hi) {
  // Callers make sure that pos + n lies within text. -1 can mean failure because no caller passes
  // a lo below 0.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v < lo || v > hi ? -1 : v;
}

errors::Error Bad(const char* why) { return errors::New(std::string("parsing time: ") + why); }

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNanos(ns);
}

Time Time::FromUnixNanos(std::int64_t unix_nanos, std::int32_t offset_seconds) {
  Time t;
  t.unix_seconds = FloorDiv(unix_nanos, 1'000'000'000);
  t.nanos = static_cast<std::int32_t>(unix_nanos - t.unix_seconds * 1'000'000'000);
  t.offset_seconds = offset_seconds;
  return t;
}

std::int64_t Time::UnixNanos() const { return unix_seconds * 1'000'000'000 + nanos; }

std::int64_t Year(const Time& t) {
  return CivilFromDays(FloorDiv(t.unix_seconds + t.offset_seconds, 86400)).year;
}

errors::Result<Time> ParseRFC3339(std::string_view s) {
  // Nineteen characters of date and time plus at least one for the zone, which also keeps the
  // fixed positions below within s.
  if (s.size() < 20) return errors::Fail(Bad("not an RFC 3339 time"));
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return errors::Fail(Bad("not an RFC 3339 time"));
  const int year = ParseField(s, 0, 4, 0, 9999);
  const int month = ParseField(s, 5, 2, 1, 12);
  if (year < 0) return errors::Fail(Bad("year out of range"));
  if (month < 0) return errors::Fail(Bad("month out of range"));
  // Month must have passed its check by now, as DaysIn uses it as a table index.
  const int day = ParseField(s, 8, 2, 1, static_cast<int>(DaysIn(month, year)));
  if (day < 0) return errors::Fail(Bad("day out of range"));
  const int hour = ParseField(s, 11, 2, 0, 23);
  if (hour < 0) return errors::Fail(Bad("hour out of range"));
  const int min = ParseField(s, 14, 2, 0, 59);
  if (min < 0) return errors::Fail(Bad("minute out of range"));
  const int sec = ParseField(s, 17, 2, 0, 59);
  if (sec < 0) return errors::Fail(Bad("second out of range"));
  std::string_view rest = s.substr(19);

  std::int32_t nanos = 0;
  // A dot without a digit stays in rest, where the zone check refuses it.
  if (rest.size() >= 2 && rest[0] == '.' && IsDigit(rest[1])) {
    std::size_t n = 1;
    // ".5" gives 5 * 100'000'000; after nine digits scale is 0.
    std::int32_t scale = 100'000'000;
    for (; n < rest.size() && IsDigit(rest[n]); ++n) {
      // Digits past nanoseconds cannot be kept; they are dropped.
      if (scale > 0) {
        nanos += (rest[n] - '0') * scale;
        scale /= 10;
      }
    }
    rest = rest.substr(n);
  }

  std::int32_t offset = 0;
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':')
      return errors::Fail(Bad("bad time zone"));
    const int oh = ParseField(rest, 1, 2, 0, 23);
    const int om = ParseField(rest, 4, 2, 0, 59);
    if (oh < 0 || om < 0) return errors::Fail(Bad("time zone offset out of range"));
    offset = (oh * 60 + om) * 60;
    if (rest[0] == '-') offset = -offset;
  }

  Time t;
  t.unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

std::string FormatRFC3339Nano(const Time& t) {
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);

  char buf[64];
  // The sign is written apart to keep four digits: year -5 gives "-0005".
  int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02d:%02d:%02d", c.year < 0 ? "-" : "",
                        static_cast<long long>(c.year < 0 ? -c.year : c.year), c.month, c.day,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));

  if (t.nanos != 0) {
    char frac[16];
    // With nanos not 0, trimming stops at a digit before it can reach the dot.
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(t.nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }

  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    // Only hours and minutes are written, as the layout has no seconds.
    int off = t.offset_seconds / 60;
    char sign = '+';
    // For -07:30, off is -450; without its sign it splits into 7 and 30.
    if (off < 0) {
      sign = '-';
      off = -off;
    }
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

}  // namespace json
