/*
 * Checks the display functions against exact expected text. The entry and config helpers build the
 * inputs, a fresh MemWriter collects the output of each case, and its contents are compared with a
 * literal. The last test writes to a device that refuses data instead, to see that the error
 * reaches the caller.
 */
#include "tomefind/src/display.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tomefind/tests/testutil.h"

namespace tomefind {
namespace {

using testing::MemWriter;

// Built from the raw UTF-8 bytes of U+2500, independently of the constant in the display code, so
// a slip in the count or encoding there shows up as a mismatch.
const std::string RULE = [] {
  std::string r;
  for (int i = 0; i < 47; ++i) r += "\xE2\x94\x80";
  return r + "\n";
}();

ManEntry entry(std::string_view name, std::string_view section, std::string_view desc = "",
               std::optional<std::string_view> path = std::nullopt) {
  ManEntry e;
  e.name = name;
  e.section = section;
  e.description = desc;
  // Without a path argument the field stays unset, which makes displayManEntry leave out the arrow
  // line.
  if (path) e.path.emplace(*path);
  return e;
}

SearchConfig config(std::string_view keyword, std::vector<std::string_view> sections,
                    bool verbose) {
  SearchConfig c;
  c.keyword = keyword;
  // An empty list leaves sections unset. A set but empty list would still make the display print
  // its section wording, with nothing after it.
  if (!sections.empty()) c.sections.emplace(sections.begin(), sections.end());
  c.verbose = verbose;
  return c;
}

// Without verbose mode nothing may be written, whether or not sections are given.
TEST(DisplayTest, StartLine) {
  struct Case { SearchConfig cfg; std::string out; };
  std::vector<Case> cases;
  cases.push_back({config("sleep", {}, false), ""});
  cases.push_back({config("sleep", {"1", "8"}, false), ""});
  cases.push_back({config("sleep", {}, true), "[=] Searching for 'sleep' in man pages database...\n"});
  cases.push_back({config("sleep", {"1", "8"}, true),
                   "[=] Searching for 'sleep' in man pages database (section 1,8)...\n"});
  for (auto& c : cases) {
    MemWriter mem;
    ASSERT_TRUE(displaySearchStart(mem.writer(), c.cfg));
    EXPECT_EQ(mem.contents(), c.out);
  }
}

// The header counts the entries it is given and repeats the keyword as typed: SLEEP over sleep and
// usleep gives 2, as no matching happens here. Verbose mode changes the wording to "section(s)"
// and adds the rule and the time, 12.345 shown as 12.3.
TEST(DisplayTest, HeadersEntriesAndClosingLines) {
  std::vector<ManEntry> two = {entry("sleep", "1"), entry("usleep", "8")};
  // The entries pointer refers to two or none, so both vectors must outlive the cases.
  struct Case { SearchConfig cfg; std::vector<ManEntry>* entries; std::string out; };
  std::vector<ManEntry> none;
  std::vector<Case> cases;
  cases.push_back({config("zzz", {}, false), &none, "[=] Found 0 entries matching 'zzz'\n\n"});
  cases.push_back({config("SLEEP", {"1", "8"}, false), &two,
                   "[=] Found 2 entries matching 'SLEEP' in section 1,8\n\n"
                   "[*] Command sleep(1) - \n[A] Admin usleep(8) - \n"});
  cases.push_back({config("sleep", {"1", "8"}, true), &two,
                   "[=] Found 2 entries matching 'sleep' in section(s) 1,8\n\n"
                   "[*] Command sleep(1) - \n[A] Admin usleep(8) - \n" +
                       RULE + "[=] Completed in 12.3ms\n"});
  cases.push_back({config("sleep", {}, true), &none,
                   "[=] Found 0 entries matching 'sleep'\n\n" + RULE + "[=] Completed in 12.3ms\n"});
  for (auto& c : cases) {
    MemWriter mem;
    ASSERT_TRUE(displaySearchResults(mem.writer(), *c.entries, c.cfg, 12.345));
    EXPECT_EQ(mem.contents(), c.out);
  }
}

TEST(DisplayTest, SectionTextHasNoLengthLimit) {
  std::vector<std::string_view> many(20, "3ssl");
  std::string joined = "3ssl";
  // Twenty names of four characters and nineteen commas make 99 characters, well past the 32
  // asserted next.
  for (int i = 1; i < 20; ++i) joined += ",3ssl";
  ASSERT_GT(joined.size(), 32u);
  MemWriter mem;
  ASSERT_TRUE(displaySearchResults(mem.writer(), {}, config("x", many, false), 0));
  EXPECT_EQ(mem.contents(), "[=] Found 0 entries matching 'x' in section " + joined + "\n\n");
}

TEST(DisplayTest, EntryLineWithPathAndDescription) {
  struct Case { ManEntry e; std::string out; };
  std::vector<Case> cases;
  cases.push_back({entry("sleep", "1", "delay", "/m/man1/sleep.1"),
                   "[*] Command sleep(1) - delay\n    -> /m/man1/sleep.1\n"});
  cases.push_back({entry("sleep", "1", "", "/m/man1/sleep.1.gz"),
                   "[*] Command sleep(1) - \n    -> /m/man1/sleep.1.gz\n"});
  cases.push_back({entry("SSL_new", "3ssl", "create a context"),
                   "[L] OpenSSL SSL_new(3ssl) - create a context\n"});
  // An empty section still prints its parentheses and gets the marker for an unknown one.
  cases.push_back({entry("x", ""), "[?] Unknown x() - \n"});
  for (auto& c : cases) {
    MemWriter mem;
    ASSERT_TRUE(displayManEntry(mem.writer(), c.e));
    EXPECT_EQ(mem.contents(), c.out);
  }
}

TEST(DisplayTest, ElapsedTimeFormat) {
  struct Case { double ms; std::string_view text; };
  // Rounding can carry into a new digit, as from 999.96 to 1000.0, and a large value is written
  // out in full, without an exponent.
  for (auto [ms, text] : {Case{12.345, "12.3"}, Case{0.04, "0.0"}, Case{0.05001, "0.1"},
                          Case{-3.26, "-3.3"}, Case{1e20, "100000000000000000000.0"},
                          Case{999.96, "1000.0"}}) {
    char buf[400];
    EXPECT_EQ(formatElapsed(ms, buf), text);
  }
}

TEST(DisplayTest, WriteFailuresStopTheOutput) {
  // On Linux /dev/full opens normally but answers writes with ENOSPC, so the failure comes from
  // the output and not from the open.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  char buf[4096];
  Writer w(full, buf);
  std::vector<ManEntry> one = {entry("sleep", "1")};
  // One writer serves all three calls, so the later ones must report WriteFailed even after an
  // earlier failure.
  EXPECT_EQ(displaySearchResults(w, one, config("s", {}, true), 1).error(), Error::WriteFailed);
  EXPECT_EQ(displaySearchStart(w, config("s", {}, true)).error(), Error::WriteFailed);
  EXPECT_EQ(displayManEntry(w, one[0]).error(), Error::WriteFailed);
  ::close(full);
}

}  // namespace
}  // namespace tomefind
