// The finder next to this machine's man-db: the built program against
// `whatis`, and the fallback through the real `man -k`.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tomefind/src/search.h"
#include "tomefind/tests/testutil.h"

namespace tomefind {
namespace {

using testing::CaptureFd;
using testing::MemWriter;
using testing::runProcess;
using testing::ScopedEnv;
using testing::splitLines;
using testing::TempDir;
namespace fs = std::filesystem;

// Returns standard output only; the exit status and standard error of the script are dropped.
std::string sh(const std::string& script) { return runProcess({"/bin/sh", "-c", script}).out; }

class ManDbTest : public ::testing::Test {
 protected:
  // Runs once per test suite, not once per test. RealManKTest inherits it, and being a suite of
  // its own it repeats the check.
  static void SetUpTestSuite() {
    // A fresh install may not have built the whatis database yet.
    if (runProcess({"/bin/sh", "-c", "whatis man"}).status != 0) {
      runProcess({"/bin/sh", "-c", "mandb -q"});
    }
  }
};

// "name (section)" of every line of man-db's listing form.
std::set<std::string> manDbNames(const std::string& listing) {
  std::set<std::string> names;
  // Turns "sleep (1)            - delay" into "sleep (1)" whatever the padding before the dash.
  // Lines of another form are skipped, and the set merges repeated names.
  const std::regex line("(.+?) \\(([^)]+)\\) +- .*");
  std::smatch m;
  for (const auto& l : splitLines(listing)) {
    if (std::regex_match(l, m, line)) names.insert(std::string(m[1]) + " (" + std::string(m[2]) + ")");
  }
  return names;
}

// True when the page (compressed or not) has a NAME section that man-db
// could index; pages without one are left out of its database.
bool hasNameSection(const std::string& path) {
  // With -f and -c, gzip copies a file that is not compressed through unchanged, so one command
  // serves both kinds. The path is passed as $0 and not pasted into the script, so special
  // characters in it are harmless; the status is that of grep.
  auto r = runProcess({"/bin/sh", "-c",
                       "gzip -dcf \"$0\" | grep -qE '^\\.S[Hh] +\"?NAME\"?'", path});
  return r.status == 0;
}

TEST_F(ManDbTest, EveryPageListedIsKnownToWhatis) {
  const std::regex entry("\\[.\\] (?:Command|Syscall|OpenSSL|Tcl API|Perl|POSIX|X11/ncurses|C Library|"
      "Device|Format|Game|Misc|Admin|Kernel|Unknown) (.+)\\(([^()]+)\\) - .*");
  // Each keyword is placed inside a quoted shell wildcard, so it must not contain quotes or
  // wildcard characters.
  for (std::string keyword : {"sleep", "passwd", "ssl", "print", "tar", "conf"}) {
    SCOPED_TRACE(keyword);
    auto found = runProcess({TOMEFIND_BIN, "--paths", keyword});
    ASSERT_EQ(found.status, 0);
    // Wide output, so that man-db does not shorten long names.
    auto known = manDbNames(sh("COLUMNS=10000 MANWIDTH=10000 whatis -w '*" + keyword + "*' 2>/dev/null"));
    auto lines = splitLines(found.out);
    std::size_t listed = 0;
    // Skips the header and the blank line, then takes an entry line and its path line at each
    // step.
    for (std::size_t i = 2; i + 1 < lines.size(); i += 2) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, entry)) << lines[i];
      std::string key = std::string(m[1]) + " (" + std::string(m[2]) + ")";
      std::string path = lines[i + 1].substr(7);
      ++listed;
      // A page that whatis does not know is accepted only if it has no NAME heading, the one
      // reason allowed here for its absence.
      if (!known.count(key)) {
        EXPECT_FALSE(hasNameSection(path)) << key << " at " << path << " is unknown to whatis";
      }
    }
    // Keeps the loop from passing on an empty listing. The other keywords may have no page on a
    // given machine, so nothing is demanded of them.
    if (keyword == "sleep" || keyword == "passwd") {
      EXPECT_GT(listed, 0u);
    }
  }
}

class RealManKTest : public ManDbTest {
 protected:
  void SetUp() override {
    // Two links that point at each other: resolving either one fails with ELOOP. The first can be
    // made before its target exists, as a symbolic link may dangle.
    fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
    fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
    loop_root = (dir.path() / "loop-a").string();
  }
  TempDir dir;
  // A member so that the text outlives the string_view of it that the test puts in its list of
  // roots.
  std::string loop_root;
};

TEST_F(RealManKTest, FallbackBehindAFailingRootUsesTheSystemManK) {
  // Needed beside the set of names below: the set hides duplicates, while the number of lines does
  // not.
  auto lines = splitLines(sh("man -k sleep 2>/dev/null"));
  auto expected = manDbNames(sh("man -k sleep 2>/dev/null"));
  ASSERT_FALSE(expected.empty());

  std::vector<std::string_view> roots = {loop_root};
  // Declared outside the inner block so that it outlives the results allocated from it; they must
  // be gone before the final count of live blocks.
  CountingResource res;
  {
    CaptureFd err(2);
    MemWriter mem;
    auto all = searchManPages("sleep", std::nullopt, false, true, res, mem.writer(), roots);
    // Puts the real standard error back before the checks; the captured text stays readable
    // afterwards.
    err.restore();
    ASSERT_TRUE(all) << errorName(all.error());
    EXPECT_TRUE(mem.contents().ends_with(
        "[W] Fast search failed (error.SymLinkLoop), falling back to man -k...\n"));
    EXPECT_TRUE(std::regex_match(err.contents(), std::regex("ouptut_list len: [1-9][0-9]*\n")));
    std::set<std::string> got;
    for (const auto& e : *all) got.insert(std::string(e.name) + " (" + std::string(e.section) + ")");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(all->size(), lines.size());  // one entry per line
    auto sleep1 = std::find_if(all->begin(), all->end(),
                               [](const ManEntry& e) { return e.name == "sleep" && e.section == "1"; });
    ASSERT_NE(sleep1, all->end());
    EXPECT_FALSE(sleep1->description.empty());

    Sections one(std::in_place, std::initializer_list<std::string_view>{"1"});
    CaptureFd err2(2);
    auto only1 = searchManPages("sleep", one, false, false, res, mem.writer(), roots);
    err2.restore();
    ASSERT_TRUE(only1);
    std::set<std::string> want1;
    // Only the exact section "1" is wanted; a page in a section such as "1ssl" must not pass the
    // filter.
    for (const auto& k : expected)
      if (k.ends_with(" (1)")) want1.insert(k);
    std::set<std::string> got1;
    for (const auto& e : *only1) got1.insert(std::string(e.name) + " (" + std::string(e.section) + ")");
    EXPECT_EQ(got1, want1);
  }
  EXPECT_EQ(res.liveBlocks(), 0u);
}

TEST_F(RealManKTest, WithoutPathTheDefaultDirectoriesAreSearched) {
  // nullptr removes PATH altogether, which differs from an empty value. The lookup of `man` then
  // has to fall back on default directories.
  ScopedEnv path("PATH", nullptr);
  CountingResource res;
  CaptureFd err(2);
  MemWriter mem;
  Sections one(std::in_place, std::initializer_list<std::string_view>{"1"});
  // Calls the `man -k` search directly, so no directory scan comes first.
  auto r = searchManPagesOriginal("sleep", one, false, false, res, mem.writer());
  err.restore();
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_FALSE(r->empty());
}

TEST_F(RealManKTest, NoMatchFromTheRealMan) {
  CountingResource res;
  CaptureFd err(2);
  MemWriter mem;
  auto r = searchManPagesOriginal("zzqxnomatch", std::nullopt, false, false, res, mem.writer());
  err.restore();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(err.contents(), "ouptut_list len: 0\n");
  EXPECT_EQ(mem.contents(), "[X] No matches found for 'zzqxnomatch'\n");
}

}  // namespace
}  // namespace tomefind
