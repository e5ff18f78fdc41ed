#include "pkg/strfmt/strfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

struct Mode {
  int v;
  std::string String() const { return v == 0 ? "completion" : "unknown"; }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list{"a", "b c"};
  Case cases[] = {
      {strfmt::Sprintf("%s and %v", "x", std::string("y")), "x and y"},
      {strfmt::Sprintf("%d/%d", -3, 18446744073709551615ull), "-3/18446744073709551615"},
      {strfmt::Sprintf("%t %v", true, false), "true false"},
      {strfmt::Sprintf("%.2f GB", 1.005 * 1000), "1005.00 GB"},
      {strfmt::Sprintf("%.2f", 2.0 / 3), "0.67"},
      {strfmt::Sprintf("%v", 0.7), "0.7"},
      {strfmt::Sprintf("%v", list), "[a b c]"},
      {strfmt::Sprintf("%q", list), "[\"a\" \"b c\"]"},
      {strfmt::Sprintf("%v", std::vector<int>{}), "[]"},
      {strfmt::Sprintf("%v", Mode{0}), "completion"},
      {strfmt::Sprintf("100%%"), "100%"},
      {strfmt::Sprintf("%5d|%-4s|%05d", 42, "ab", -7), "   42|ab  |-0007"},
      {strfmt::Sprintf("%x", 255), "ff"},
      {strfmt::Sprintf("%s"), "%!s(MISSING)"},
      {strfmt::Sprintf("%v", errors::New("boom")), "boom"},
      {strfmt::Sprintf("%s", std::optional<std::string>{}), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Floats in %v take Go's shortest form: an exponent below 1e-4 and from 1e+06 on.
TEST(Sprintf, FloatsAsGo) {
  struct Case {
    std::string got, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  Case cases[] = {
      {strfmt::Sprintf("%v", 1e6), "1e+06"},
      {strfmt::Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {strfmt::Sprintf("%v", 100000.0), "100000"},
      {strfmt::Sprintf("%v", 123456.5), "123456.5"},
      {strfmt::Sprintf("%v", 0.0001), "0.0001"},
      {strfmt::Sprintf("%v", 0.00001234), "1.234e-05"},
      {strfmt::Sprintf("%v", 1e21), "1e+21"},
      {strfmt::Sprintf("%v", 0.0), "0"},
      {strfmt::Sprintf("%v", -2.5), "-2.5"},
      {strfmt::Sprintf("%v", std::vector<double>{1e6, 0.5}), "[1e+06 0.5]"},
      {strfmt::Sprintf("%v %v %v", inf, -inf, std::nan("")), "+Inf -Inf NaN"},
      {strfmt::Sprintf("%.2f", inf), "+Inf"},
      {strfmt::Sprintf("%d", 1e6), "%!d(float64=1e+06)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A precision past any fixed buffer is kept whole.
  std::string wide = strfmt::Sprintf("%.600f", 1.0);
  EXPECT_EQ(wide.size(), 602u);
  EXPECT_EQ(wide.substr(0, 4), "1.00");
}

TEST(Sprintf, MostNegativeHex) {
  EXPECT_EQ(strfmt::Sprintf("%x", std::numeric_limits<std::int64_t>::min()), "-8000000000000000");
  EXPECT_EQ(strfmt::Sprintf("%X", std::int64_t{-255}), "-FF");
}

// Widths count characters, not bytes, as Go's do; a stray byte counts as one.
TEST(Sprintf, WidthCountsCharacters) {
  EXPECT_EQ(strfmt::Sprintf("%-6s|", "h\xc3\xa9llo"), "h\xc3\xa9llo |");
  EXPECT_EQ(strfmt::Sprintf("%4s|", "\xe6\x97\xa5\xe6\x9c\xac"), "  \xe6\x97\xa5\xe6\x9c\xac|");
  EXPECT_EQ(strfmt::Sprintf("%3s|", "\xff"), "  \xff|");
  EXPECT_EQ(strfmt::Sprintf("%3s|", "\xe6\x97"), " \xe6\x97|");  // a cut-off character: two stray bytes
}

TEST(Quote, EscapesAsGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\a\b\f\v", "\"\\n\\r\\t\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},  // printable stays
      {"\xff", "\"\\xff\""},                                            // invalid UTF-8 byte
      {"\xc2\xa0", "\"\\u00a0\""},                                      // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // a format character above the BMP
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xe4\xb8" "A", "\"\\xe4\\xb8A\""},             // a cut-off character: each byte
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},        // an encoded surrogate is not UTF-8
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                 // nor is an overlong form
      {"\xc2\x85", "\"\\u0085\""},                     // a C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(strfmt::Quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, AsciiWhiteSpaceOnBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\ta\n", "a"},
      {"x", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII white space
      {std::string("\0a\0", 3), std::string("\0a\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(strfmt::TrimSpace(c.in), c.want) << strfmt::Quote(c.in);
}

}  // namespace
