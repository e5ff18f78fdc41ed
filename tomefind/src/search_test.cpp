#include "tomefind/src/search.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tomefind/tests/testutil.h"

namespace tomefind {
namespace {

using testing::MemWriter;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

std::string page(std::string_view name_line) {
  return ".TH X 1\n.SH NAME\n" + std::string(name_line) + "\n.SH SYNOPSIS\nx\n";
}

// Two roots with pages of every kind the scan meets, an empty root, a
// missing one and a root that is a plain file.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r1 = root1();
    writeFile(r1 / "man1/sleep.1", page("sleep \\- suspend execution for an interval"));
    writeFile(r1 / "man1/SLEEPY.1", page("SLEEPY \\- tired"));
    writeFile(r1 / "man1/sleepz.1.Z", page("sleepz \\- scanned as text"));
    writeFile(r1 / "man1/sleepgz.1", page("sleepgz \\- compressed"));
    ASSERT_EQ(std::system(("gzip -n " + (r1 / "man1/sleepgz.1").string()).c_str()), 0);
    ASSERT_TRUE(fs::exists(r1 / "man1/sleepgz.1.gz"));
    fs::create_symlink(r1 / "man1/sleep.1", r1 / "man1/sleeplink.1");
    fs::create_directories(r1 / "man1/sleepdir.1");
    writeFile(r1 / "man1/sleep", "not a page");
    writeFile(r1 / "man1/sleep.12345", "section too long");
    writeFile(r1 / "man1/sleepwrong.8", page("in the wrong directory"));
    writeFile(r1 / "man1/unrelated.1", page("unrelated \\- other"));
    writeFile(r1 / "man8/sleepd.8", page("sleepd \\- daemon"));
    writeFile(r1 / "man3/SSL_sleep.3ssl", page("x \\- y"));
    writeFile(r1 / "man3ssl/SSL_sleep.3ssl", page("SSL_sleep \\- openssl page"));
    writeFile(r1 / "man1m/sleepm.1m", page("sleepm \\- default section 1m"));
    writeFile(r1 / "mann/sleepn.n", page("sleepn \\- default section n"));
    writeFile(r1 / "man3pm/sleep.3pm", page("not a default section"));

    writeFile(root2() / "man1/sleep.1", page("sleep \\- second copy"));
    fs::create_directories(emptyRoot());
    writeFile(fileRoot(), "plain file");
  }

  fs::path root1() const { return dir.path() / "r1"; }
  fs::path root2() const { return dir.path() / "r2"; }
  fs::path emptyRoot() const { return dir.path() / "empty"; }
  fs::path fileRoot() const { return dir.path() / "file"; }
  fs::path missingRoot() const { return dir.path() / "missing"; }

  std::vector<std::string> rootList() {
    return {missingRoot().string(), root1().string(), fileRoot().string(),
            emptyRoot().string(), root2().string()};
  }

  struct Found {
    Result<EntryList> result;
    std::string err;
  };

  Found fast(std::string_view keyword, std::vector<std::string_view> sections, bool paths,
             bool verbose, std::pmr::memory_resource& alloc) {
    roots_storage = rootList();
    roots.assign(roots_storage.begin(), roots_storage.end());
    Sections s;
    if (!sections.empty()) s.emplace(sections.begin(), sections.end());
    MemWriter mem;
    auto r = searchManPagesFast(keyword, s, paths, verbose, alloc, mem.writer(), roots);
    return {std::move(r), mem.contents()};
  }

  TempDir dir;
  std::vector<std::string> roots_storage;
  std::vector<std::string_view> roots;
};

using Row = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<Row> rows(const EntryList& entries) {
  std::vector<Row> out;
  for (const auto& e : entries)
    out.emplace_back(e.name, e.section, e.description, e.path ? std::string(*e.path) : "-");
  return out;
}

TEST_F(ScanTest, FindsMatchingPagesInRootAndSectionOrderWithDescriptions) {
  CountingResource res;
  {
    auto f = fast("SLEEP", {}, true, true, res);
    ASSERT_TRUE(f.result) << errorName(f.result.error());
    EXPECT_EQ(f.err, "[=] Scanning man page directories directly...\n"
                     "[=] Scanning " + root1().string() + "...\n"
                     "[=] Scanning " + emptyRoot().string() + "...\n"
                     "[=] Scanning " + root2().string() + "...\n");
    auto got = rows(*f.result);
    const std::string m1 = root1().string() + "/man1/";
    // Within one directory the listing order is the file system's.
    ASSERT_EQ(got.size(), 8u);
    std::vector<Row> man1(got.begin(), got.begin() + 4);
    std::sort(man1.begin(), man1.end());
    EXPECT_EQ(man1, (std::vector<Row>{
                        {"SLEEPY", "1", "tired", m1 + "SLEEPY.1"},
                        {"sleep", "1", "suspend execution for an interval", m1 + "sleep.1"},
                        {"sleepgz", "1", "", m1 + "sleepgz.1.gz"},
                        {"sleepz", "1", "scanned as text", m1 + "sleepz.1.Z"},
                    }));
    EXPECT_EQ(got[4], Row("sleepd", "8", "daemon", root1().string() + "/man8/sleepd.8"));
    EXPECT_EQ(got[5], Row("sleepm", "1m", "default section 1m", root1().string() + "/man1m/sleepm.1m"));
    EXPECT_EQ(got[6], Row("sleepn", "n", "default section n", root1().string() + "/mann/sleepn.n"));
    EXPECT_EQ(got[7], Row("sleep", "1", "second copy", root2().string() + "/man1/sleep.1"));
  }
  EXPECT_EQ(res.liveBlocks(), 0u);
}

TEST_F(ScanTest, WithoutPathsNoFileIsReadAndNoPathKept) {
  CountingResource res;
  auto f = fast("sleep", {"1"}, false, false, res);
  ASSERT_TRUE(f.result);
  EXPECT_EQ(f.err, "");
  auto got = rows(*f.result);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Row>{{"SLEEPY", "1", "", "-"},
                                   {"sleep", "1", "", "-"},
                                   {"sleep", "1", "", "-"},
                                   {"sleepgz", "1", "", "-"},
                                   {"sleepz", "1", "", "-"}}));
}

TEST_F(ScanTest, SectionsGivenTwiceAreScannedTwiceAndSubsectionsHaveTheirOwnDirectory) {
  CountingResource res;
  auto twice = fast("sleepd", {"8", "8"}, false, false, res);
  ASSERT_TRUE(twice.result);
  EXPECT_EQ(rows(*twice.result), (std::vector<Row>{{"sleepd", "8", "", "-"}, {"sleepd", "8", "", "-"}}));

  auto ssl = fast("ssl_", {"3ssl"}, false, false, res);
  ASSERT_TRUE(ssl.result);
  EXPECT_EQ(rows(*ssl.result), (std::vector<Row>{{"SSL_sleep", "3ssl", "", "-"}}));

  auto three = fast("ssl_", {"3"}, false, false, res);
  ASSERT_TRUE(three.result);
  EXPECT_TRUE(three.result->empty());
  EXPECT_EQ(three.err, "[X] No matches found for 'ssl_' in section 3\n");
}

TEST_F(ScanTest, NoMatchLineAndAnEmptyListNoFallback) {
  CountingResource res;
  auto plain = fast("suspend", {}, false, true, res);  // only in a description
  ASSERT_TRUE(plain.result);
  EXPECT_TRUE(plain.result->empty());
  EXPECT_TRUE(plain.err.ends_with("...\n[X] No matches found for 'suspend'\n")) << plain.err;
  EXPECT_EQ(plain.err.find("[W]"), std::string::npos);

  auto sec = fast("zzz", {"1", "8"}, false, false, res);
  ASSERT_TRUE(sec.result);
  EXPECT_EQ(sec.err, "[X] No matches found for 'zzz' in section 1,8\n");
}

TEST_F(ScanTest, RootErrorsOtherThanMissingEndTheSearch) {
  fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
  fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
  std::string loop_root = (dir.path() / "loop-a").string();
  std::vector<std::string_view> loop = {loop_root};

  // A root long enough that its section directory path exceeds 512 bytes.
  fs::path deep = dir.path();
  while (deep.string().size() < 508) deep /= std::string(std::min<std::size_t>(100, 508 - deep.string().size()), 'd');
  fs::create_directories(deep);
  std::string deep_root = deep.string();
  std::vector<std::string_view> long_root = {deep_root};

  struct Case { std::vector<std::string_view>* roots; Error error; };
  for (auto [r, error] : {Case{&loop, Error::SymLinkLoop}, Case{&long_root, Error::NoSpaceLeft}}) {
    CountingResource res;
    MemWriter mem;
    auto got = searchManPagesFast("sleep", std::nullopt, false, false, res, mem.writer(), *r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
    EXPECT_EQ(mem.contents(), "");
    EXPECT_EQ(res.liveBlocks(), 0u);
  }
}

TEST_F(ScanTest, OutOfMemoryReleasesEverythingCollected) {
  bool succeeded = false;
  for (std::size_t n = 0; !succeeded && n < 200; ++n) {
    CountingResource res;
    res.failAfter(n);
    {
      auto f = fast("sleep", {}, true, false, res);
      if (f.result) {
        succeeded = true;
        EXPECT_EQ(f.result->size(), 8u);
      } else {
        EXPECT_EQ(f.result.error(), Error::OutOfMemory) << n;
      }
    }
    EXPECT_EQ(res.liveBlocks(), 0u) << n;
  }
  EXPECT_TRUE(succeeded);
}

TEST(ParseManFilenameTest, Table) {
  using P = std::optional<std::pair<std::string_view, std::string_view>>;
  struct Case { std::string_view file; P want; };
  for (auto [file, want] : {
           Case{"sleep.1", P{{"sleep", "1"}}},      Case{"sleep.1.gz", P{{"sleep", "1"}}},
           Case{"SSL_new.3ssl", P{{"SSL_new", "3ssl"}}}, Case{"foo.tar.gz", P{{"foo", "tar"}}},
           Case{"x.gz.gz", P{{"x", "gz"}}},         Case{"a.b.1.bz2", P{{"a.b", "1"}}},
           Case{"xz.8.xz", P{{"xz", "8"}}},         Case{"lz.1.lz", P{{"lz", "1"}}},
           Case{"z.1.Z", P{{"z", "1"}}},            Case{"README", std::nullopt},
           Case{".1", std::nullopt},                Case{"foo.", std::nullopt},
           Case{"foo.12345", std::nullopt},         Case{".gz", std::nullopt},
           Case{"foo.1.gz.", std::nullopt},
       }) {
    EXPECT_EQ(parseManFilename(file), want) << file;
  }
}

TEST(NameMatchesTest, CaseAndLengthLimits) {
  EXPECT_TRUE(nameMatches("clock_nanosleep", "SLEEP"));
  EXPECT_TRUE(nameMatches("SLEEP", "sleep"));
  EXPECT_FALSE(nameMatches("sleep", "sleeps"));
  EXPECT_FALSE(nameMatches("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));  // only ASCII folds
  std::string name255(255, 'a'), name256(256, 'a');
  EXPECT_TRUE(nameMatches(name255, "A"));
  EXPECT_FALSE(nameMatches(name256, "a"));
  EXPECT_FALSE(nameMatches(name256 + "b", "b"));
  EXPECT_TRUE(nameMatches(name255, std::string(255, 'a')));
  EXPECT_FALSE(nameMatches(name255, std::string(256, 'a')));
}

TEST(ExtractDescriptionTest, Table) {
  TempDir dir;
  struct Case { std::string file, content, want; };
  const std::string filler(1100, 'x');
  const std::vector<Case> cases = {
      {"plain.1", ".SH NAME\nsleep \\- suspend execution for an interval\n", "suspend execution for an interval"},
      {"quoted.1", ".SH \"NAME\"\nq \\-  \t padded \t \n", "padded"},
      {"trimmed.1", "  .SH NAME \t\r\nt \\- crlf line\r\n", "crlf line"},
      {"dash-at-end.1", ".SH NAME\nfoo \\-\nbar \\- next line\n", "next line"},
      {"first-dash.1", ".SH NAME\na \\- b \\- c\n", "b \\- c"},
      {"heading-first.1", ".SH NAME\nno dash here\n.SH SYNOPSIS\nx \\- y\n", ""},
      {"before-name.1", "x \\- not in name\n.SH NAME\n", ""},
      {"mdoc.1", ".Sh NAME\n.Nm x\n.Nd y\nx \\- y\n", ""},
      {"late.1", filler + "\n.SH NAME\nlate \\- too far\n", ""},
      {"cut.1", ".SH NAME\nc \\- " + filler + "\n", std::string(1024 - 14, 'x')},
      {"no-name.1", "just text\n", ""},
      {"empty.1", "", ""},
      {"lz.1.lz", ".SH NAME\nlz \\- read as text\n", "read as text"},
      {"gz.1.gz", ".SH NAME\ngz \\- plain text but named .gz\n", ""},
      {"a.gzip.1", ".SH NAME\na \\- path holds .gz\n", ""},
      {"b.xz.d", ".SH NAME\nb \\- path holds .xz\n", ""},
      {"c.bz2x", ".SH NAME\nc \\- path holds .bz2\n", ""},
  };
  for (const auto& c : cases) {
    auto p = dir.path() / c.file;
    writeFile(p, c.content);
    CountingResource res;
    EXPECT_EQ(std::string_view(extractDescription(p.c_str(), res)), c.want) << c.file;
  }
  CountingResource res;
  EXPECT_TRUE(extractDescription((dir.path() / "missing.1").c_str(), res).empty());
  EXPECT_TRUE(extractDescription(dir.path().c_str(), res).empty());  // a directory: read fails
  res.failAfter(0);
  auto p = dir.path() / "long.1";
  writeFile(p, ".SH NAME\nx \\- a description longer than any small-string buffer\n");
  EXPECT_TRUE(extractDescription(p.c_str(), res).empty());
}

}  // namespace
}  // namespace tomefind
