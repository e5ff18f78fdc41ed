/*
 * Runs the man -k fallback, and the dispatch that chooses between it and a direct directory scan,
 * against a fake man placed on PATH. FakeMan writes a script that logs its arguments, prints
 * prepared bytes and ends as the case demands; fallback runs the search with PATH swapped and
 * standard error captured, and rows flattens the entries for comparison. The DispatchTest cases
 * add a good page tree and a symbolic link loop, so that the scan can succeed or fail. Where live
 * blocks are counted, results holding entries are released first.
 */
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tomefind/src/search.h"
#include "tomefind/tests/testutil.h"

namespace tomefind {
namespace {

using testing::CaptureFd;
using testing::MemWriter;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

using Row = std::tuple<std::string, std::string, std::string>;

std::vector<Row> rows(const EntryList& entries) {
  std::vector<Row> out;
  for (const auto& e : entries) {
    // Output of man -k names no files, so an entry from the fallback must have no path.
    EXPECT_FALSE(e.path.has_value());
    out.emplace_back(e.name, e.section, e.description);
  }
  return out;
}

// A directory for PATH holding one fake `man`: it prints `output` (kept in
// a file beside it, byte for byte) and then runs `tail`.
class FakeMan {
 public:
  // The tail decides how the child ends, for example with exit 16 or kill -9 $$; when it is empty,
  // the script ends with the status of cat. cat is called by its full path because PATH holds only
  // the test's directories while the script runs.
  explicit FakeMan(const std::string& output, const std::string& tail = "") {
    writeFile(dir.path() / "output", output);
    writeFile(dir.path() / "bin/man",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.str() + "/args'\n/bin/cat '" + dir.str() +
                  "/output'\n" + tail,
              true);
  }
  std::string path() const { return (dir.path() / "bin").string(); }
  // One argument per line in the order given, or an empty string if the script never ran.
  std::string args() const {
    std::ifstream f(dir.path() / "args");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  TempDir dir;
};

// What one run left behind. The two texts are kept apart because the length line goes straight to
// standard error while messages go through the writer.
struct Outcome {
  Result<EntryList> result;
  std::string writer;  // the error writer
  std::string stderr_text;
};

Outcome fallback(const std::string& path_env, std::string_view keyword,
                 std::vector<std::string_view> sections, std::pmr::memory_resource& alloc) {
  ScopedEnv path("PATH", path_env.c_str());
  // An empty list means no filter, so the optional stays unset.
  Sections s;
  if (!sections.empty()) s.emplace(sections.begin(), sections.end());
  MemWriter mem;
  CaptureFd err(2);
  auto r = searchManPagesOriginal(keyword, s, false, false, alloc, mem.writer());
  err.restore();
  return {std::move(r), mem.contents(), err.contents()};
}

// Eleven lines that give seven entries. The third names three pages with a shared description and
// becomes three entries; lines with no separator, no section, no name or a blank in the name are
// dropped, as is the empty one. The Tabbed line checks the cleaning of bytes, and the last one
// checks that a missing final newline loses nothing.
const std::string MANY_FORMS =
    "sleep (1)            - delay for a specified amount of time\n"
    "nanosleep(2) - high-resolution sleep\n"
    "git-sleep(1), SSL_sleep(3ssl),usleep (3) - several names, one description\n"
    "no separator at all\n"
    "bad item - no section here\n"
    "(1) - no name\n"
    "x () - no section\n"
    "two words (1) - blank in the name\n"
    "\n"
    "\tTabbed\t(8)\t-\tcontrol\x01\x7f and high \xc3\xa9 bytes \n"
    "last (7) - no final newline";

// Standard error is compared whole, so this text must match what the search prints to the letter.
// n is the number of bytes the child wrote, 0 when no man could be started.
std::string lenLine(std::size_t n) { return "ouptut_list len: " + std::to_string(n) + "\n"; }

TEST(FallbackTest, TurnsManKLinesIntoEntries) {
  FakeMan man(MANY_FORMS);
  CountingResource res;
  {
    auto o = fallback(man.path(), "a b", {}, res);
    ASSERT_TRUE(o.result) << errorName(o.result.error());
    EXPECT_EQ(o.writer, "");
    EXPECT_EQ(o.stderr_text, lenLine(MANY_FORMS.size()));
    // In the Tabbed line the control bytes vanish, the two bytes of the accented letter become two
    // question marks and the trailing blank is cut. These entries come back for the keyword "a b",
    // so the search keeps what man prints and does not match the keyword again.
    EXPECT_EQ(rows(*o.result),
              (std::vector<Row>{
                  {"sleep", "1", "delay for a specified amount of time"},
                  {"nanosleep", "2", "high-resolution sleep"},
                  {"git-sleep", "1", "several names, one description"},
                  {"SSL_sleep", "3ssl", "several names, one description"},
                  {"usleep", "3", "several names, one description"},
                  {"Tabbed", "8", "control and high ?? bytes"},
                  {"last", "7", "no final newline"},
              }));
    EXPECT_EQ(man.args(), "-k\na b\n");  // the keyword is one argument
  }
  // The outcome went out of scope above, so a block still live here is a leak.
  EXPECT_EQ(res.liveBlocks(), 0u);
}

TEST(FallbackTest, KeepsOnlyTheRequestedSections) {
  FakeMan man(MANY_FORMS);
  CountingResource res;
  // Entries keep the order man printed them in, not the order of the sections asked for. Sections
  // are compared whole: usleep (3) is dropped although 3ssl was requested.
  auto o = fallback(man.path(), "sleep", {"3ssl", "1"}, res);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(rows(*o.result), (std::vector<Row>{
                                 {"sleep", "1", "delay for a specified amount of time"},
                                 {"git-sleep", "1", "several names, one description"},
                                 {"SSL_sleep", "3ssl", "several names, one description"},
                             }));
  EXPECT_EQ(man.args(), "-k\nsleep\n");  // the child is not told the sections
}

// The message depends on how the child ended and what it printed. Exit 16 or a kill with no output
// gives "No matches found", yet the search still succeeds with an empty list; a failing child that
// printed an entry has it kept without a message. After exit status 0 nothing is said, even when
// the filter drops the only entry, as with section 5 against a request for 1.
TEST(FallbackTest, ChildOutcomes) {
  struct Case {
    std::string output, tail;
    std::vector<std::string_view> sections;
    std::string writer;
    std::vector<Row> entries;
  };
  const std::vector<Case> cases = {
      {"", "echo 'zz: nothing appropriate.' >&2\nexit 16\n", {}, "[X] No matches found for 'zz'\n", {}},
      {"", "exit 16\n", {"1", "8"}, "[X] No matches found for 'zz' in section 1,8\n", {}},
      {"a (1) - kept though the child failed\n", "exit 3\n", {}, "",
       {{"a", "1", "kept though the child failed"}}},
      {"b (1) - killed after writing\n", "kill -9 $$\n", {}, "", {{"b", "1", "killed after writing"}}},
      {"", "kill -9 $$\n", {}, "[X] No matches found for 'zz'\n", {}},
      {"", "exit 0\n", {}, "", {}},
      {"c (5) - a successful child\n", "", {"1"}, "", {}},
  };
  for (const auto& c : cases) {
    FakeMan man(c.output, c.tail);
    CountingResource res;
    {
      auto o = fallback(man.path(), "zz", c.sections, res);
      ASSERT_TRUE(o.result) << c.tail;
      EXPECT_EQ(o.stderr_text, lenLine(c.output.size())) << c.tail;
      EXPECT_EQ(o.writer, c.writer) << c.tail;
      EXPECT_EQ(rows(*o.result), c.entries) << c.tail;
    }
    EXPECT_EQ(res.liveBlocks(), 0u);
  }
}

TEST(FallbackTest, MissingOrUnusableManIsAnError) {
  TempDir empty;
  CountingResource res;
  auto missing = fallback(empty.str(), "zz", {}, res);
  ASSERT_FALSE(missing.result);
  EXPECT_EQ(missing.result.error(), Error::FileNotFound);
  EXPECT_EQ(missing.stderr_text, "ouptut_list len: 0\n");
  EXPECT_EQ(missing.writer, "");

  writeFile(empty.path() / "man", "#!/bin/sh\necho 'x (1) - y'\n");  // not executable
  // The man without execute permission comes first and a directory that does not exist second;
  // AccessDenied must survive that later miss and not turn into FileNotFound.
  auto denied = fallback(empty.str() + ":" + empty.str() + "/none", "zz", {}, res);
  ASSERT_FALSE(denied.result);
  EXPECT_EQ(denied.result.error(), Error::AccessDenied);

  // Later PATH entries are still tried after a missing or unusable one.
  FakeMan man("x (1) - found later\n");
  {
    auto later = fallback(empty.str() + "/none:" + empty.str() + ":" + man.path(), "zz", {}, res);
    ASSERT_TRUE(later.result);
    EXPECT_EQ(rows(*later.result), (std::vector<Row>{{"x", "1", "found later"}}));
  }
  EXPECT_EQ(res.liveBlocks(), 0u);
}

TEST(FallbackTest, SanitizesLines) {
  CountingResource res;
  // The tab becomes a blank, \x01 and \x7f are dropped, and \x80 and \xff become a question mark
  // each. That leaves 5 characters before the 5000 letters, 5005 in all, which must be cut to
  // MANK_LINE_MAX.
  auto clean = sanitizeManKLine(std::string("a\tb\x01\x7f\x80\xff") + std::string(5000, 'z'), res);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->size(), MANK_LINE_MAX);
  EXPECT_EQ(clean->substr(0, 6), "a b??z");
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two links that point at each other never resolve to a directory. Opening one fails for any
    // user, root included, which a directory without read permission would not ensure.
    fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
    fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
    loop_root = (dir.path() / "loop-a").string();
    // The description "direct" tells an entry found by the scan from one that came through man -k.
    writeFile(dir.path() / "good/man1/sleep.1", ".SH NAME\nsleep \\- direct\n");
    good_root = (dir.path() / "good").string();
  }
  TempDir dir;
  std::string loop_root, good_root;
};

TEST_F(DispatchTest, AFailedScanFallsBackAndSaysSoInVerboseMode) {
  const std::string output = "sleep (1) - from man -k\n";
  FakeMan man(output);
  ScopedEnv path("PATH", man.path().c_str());
  // The good root comes first, so the scan reaches a matching page before the loop stops it. The
  // single expected row shows that this partial result is dropped in favour of man -k.
  std::vector<std::string_view> roots = {good_root, loop_root};
  for (bool verbose : {false, true}) {
    CountingResource res;
    {
      CaptureFd err(2);
      char buf[1024];
      // The writer shares descriptor 2 with the length line, so the comparison also checks the
      // order: verbose text must be flushed before the fallback prints.
      Writer writer(2, buf);
      auto r = searchManPages("sleep", std::nullopt, true, verbose, res, writer, roots);
      err.restore();
      ASSERT_TRUE(r);
      EXPECT_EQ(rows(*r), (std::vector<Row>{{"sleep", "1", "from man -k"}}));
      std::string expected = lenLine(output.size());
      if (verbose) {
        expected = "[=] Scanning man page directories directly...\n[=] Scanning " + good_root +
                   "...\n[W] Fast search failed (error.SymLinkLoop), falling back to man -k...\n" +
                   expected;
      }
      EXPECT_EQ(err.contents(), expected);
    }
    EXPECT_EQ(res.liveBlocks(), 0u);
  }
}

// A scan that ends without matches is a valid answer, so man must not run; its args file would
// exist if it had.
TEST_F(DispatchTest, AnEmptyScanIsNoFailure) {
  FakeMan man("x (1) - y\n");
  ScopedEnv path("PATH", man.path().c_str());
  std::vector<std::string_view> roots = {good_root};
  CountingResource res;
  MemWriter mem;
  auto r = searchManPages("nothing", std::nullopt, false, true, res, mem.writer(), roots);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(man.dir.path() / "args")) << "man was run";
  EXPECT_TRUE(mem.contents().ends_with("[X] No matches found for 'nothing'\n"));
}

// When both ways fail, the caller gets the fallback's error, FileNotFound, and not the link loop
// that stopped the scan.
TEST_F(DispatchTest, BothSearchesFailing) {
  TempDir no_man;
  ScopedEnv path("PATH", no_man.str().c_str());
  std::vector<std::string_view> roots = {loop_root};
  CountingResource res;
  CaptureFd err(2);
  MemWriter mem;
  auto r = searchManPages("sleep", std::nullopt, false, false, res, mem.writer(), roots);
  err.restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::FileNotFound);
  EXPECT_EQ(err.contents(), "ouptut_list len: 0\n");
}

TEST_F(DispatchTest, OutOfMemoryAnywhereIsReportedAndNothingLeaks) {
  FakeMan man(MANY_FORMS);
  ScopedEnv path("PATH", man.path().c_str());
  std::vector<std::string_view> roots = {good_root, loop_root};
  bool succeeded = false;
  // Moves the failing allocation back by one each round until a run gets through. The limit of 100
  // ends the loop if none does, and the check after it then fails.
  for (std::size_t n = 0; !succeeded && n < 100; ++n) {
    CountingResource res;
    res.failAfter(n);
    {
      CaptureFd err(2);
      MemWriter mem;
      auto r = searchManPages("sleep", std::nullopt, false, false, res, mem.writer(), roots);
      if (r) {
        succeeded = true;
        // Seven is what MANY_FORMS yields without a section filter. The good root holds a single
        // page, so this count shows that the result came through the fallback.
        EXPECT_EQ(r->size(), 7u);
      } else {
        EXPECT_EQ(r.error(), Error::OutOfMemory) << n;
      }
    }
    EXPECT_EQ(res.liveBlocks(), 0u) << n;
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace
}  // namespace tomefind
