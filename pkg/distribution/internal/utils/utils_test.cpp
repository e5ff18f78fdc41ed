/*
 * Checks log sanitising with one table of inputs and expected outputs. The rows run from plain
 * text through escapes, control and unprintable characters and malformed UTF-8 to the length cut,
 * and all go through the same equality check, so a new rule needs just a new row. Expectations are
 * compared as bytes, which matters where the cut falls inside an escape or a multi-byte character.
 */
#include "pkg/distribution/internal/utils/utils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(SanitizeForLog, Table) {
  const std::string a100(100, 'a');
  // Literals such as "a\x7f" "b" are split because a hex escape takes in every hex digit after it,
  // and "b" is one. The NUL row passes the length 8, since construction from the bare literal
  // would stop at the NUL.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain reference", "ai/smollm2:360M-Q4_K_M", "ai/smollm2:360M-Q4_K_M"},
      {"line feed escaped", "a\nb", "a\\nb"},
      {"carriage return and tab escaped", "a\rb\tc", "a\\rb\\tc"},
      {"backslash doubled", "a\\b", "a\\\\b"},
      {"escaped newline text stays apart from a real one", "\\n\n", "\\\\n\\n"},
      {"BEL", "a\ab", "a?b"},
      {"NUL and ESC", std::string("x\0y\x1b[31m", 8), "x?y?[31m"},
      {"DEL", "a\x7f" "b", "a?b"},
      {"C1 control U+0085", "a\xc2\x85" "b", "a?b"},
      {"no-break space", "a\xc2\xa0" "b", "a?b"},
      {"line separator U+2028", "a\xe2\x80\xa8" "b", "a?b"},
      {"zero-width joiner (format)", "a\xe2\x80\x8d" "b", "a?b"},
      {"right-to-left override (format)", "a\xe2\x80\xae" "b", "a?b"},
      {"unassigned U+0378", "a\xcd\xb8" "b", "a?b"},
      {"private use U+E000", "a\xee\x80\x80" "b", "a?b"},
      {"printable unicode kept", "mod\xc3\xa8le-\xe6\xa8\xa1\xe5\x9e\x8b-\xf0\x9f\x98\x80", "mod\xc3\xa8le-\xe6\xa8\xa1\xe5\x9e\x8b-\xf0\x9f\x98\x80"},
      {"combining mark kept", "e\xcc\x81", "e\xcc\x81"},
      {"invalid byte becomes U+FFFD", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"each byte of a cut sequence is one U+FFFD", "\xe6\xa8", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate is invalid", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong slash is invalid", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"100 letters stay whole", a100, a100},
      {"101 letters are cut", std::string(101, 'a'), a100 + "...[truncated]"},
      {"99 letters and a line feed cut inside the escape", std::string(99, 'a') + "\n",
       std::string(99, 'a') + "\\...[truncated]"},
      {"98 letters and a line feed make exactly 100", std::string(98, 'a') + "\n", std::string(98, 'a') + "\\n"},
      {"cut inside a multi-byte character", std::string(99, 'a') + "\xc3\xa8",
       std::string(99, 'a') + "\xc3...[truncated]"},
      {"limit counts the escaped result, not the input", std::string(60, '\n'),
       [] {
         // 60 line feeds escape to 120 bytes; the cut at 100 leaves 50 whole "\\n" pairs.
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\\n";
         return s + "...[truncated]";
       }()},
      {"long input cut at 100 output bytes", std::string(10000, 'z'), std::string(100, 'z') + "...[truncated]"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the later rows run after a mismatch; the name tells which row
    // failed.
    EXPECT_EQ(utils::SanitizeForLog(c.in), c.want) << c.name;
  }
}

}  // namespace
