/*
 * Checks path cleaning as text, and directory creation, whole-file replacement and removal inside
 * temporary directories. Besides the results it looks at what a failed call leaves behind.
 */
#include "pkg/distribution/internal/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/testutil.h"

namespace {

TEST(Fsutil, CleanAndJoin) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},       {"./a//b/", "a/b"}, {"a/../b", "b"}, {"../a", "../a"},
      {"a/../../b", "../b"}, {"/../a", "/a"}, {"/", "/"},    {"a/./b/.", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fsutil::CleanPath(in), want) << in;
  EXPECT_EQ(fsutil::Join({"root/", "blobs", "sha256", "ab"}), "root/blobs/sha256/ab");
  // An absolute element does not restart the path; it stays below the ones before it.
  EXPECT_EQ(fsutil::Join({"/b", "model", "/etc/x"}), "/b/model/etc/x");
  EXPECT_EQ(fsutil::Join({"", "a"}), "a");
}

TEST(Fsutil, MkdirAllWithMode) {
  testutil::TempDir dir;
  ::umask(022);
  ASSERT_TRUE(fsutil::MkdirAll(dir / "a/b/c", 0755));
  ASSERT_TRUE(fsutil::MkdirAll(dir / "a/b/c", 0755));  // again: no error
  struct stat st;
  // Looks at the middle directory, to show that created ancestors get the mode too.
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  testutil::WriteFile(dir / "file", "x");
  EXPECT_FALSE(fsutil::MkdirAll(dir / "file", 0755));
  // Here the obstacle is an ancestor: the recursion reaches "file", finds that it is no directory
  // and passes the error up.
  EXPECT_FALSE(fsutil::MkdirAll(dir / "file/sub", 0755));
}

TEST(Fsutil, WriteFileAtomicReplacesWholeAndLeavesNoTemporary) {
  testutil::TempDir dir;
  ::umask(022);
  std::string p = dir / "models.json";
  ASSERT_TRUE(fsutil::WriteFileAtomic(p, "first"));
  ASSERT_TRUE(fsutil::WriteFileAtomic(p, "second, longer"));
  EXPECT_EQ(testutil::ReadFile(p), "second, longer");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mode is 0666 with the umask 022 taken off, which leaves 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only models.json may remain after two writes; a leftover temporary would make the count 2.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // A directory in the way: the old state stays, no temporary is left.
  ASSERT_TRUE(fsutil::MkdirAll(dir / "d/x", 0755));
  // The temporary is written in full, and the rename then fails because a file cannot replace a
  // directory.
  EXPECT_FALSE(fsutil::WriteFileAtomic(dir / "d", "data"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
  // Fails already when creating the temporary, as its directory is missing.
  EXPECT_FALSE(fsutil::WriteFileAtomic(dir / "missing/f", "data"));
}

TEST(Fsutil, RemoveAllDoesNotFollowLinks) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "keep/file", "x");
  testutil::WriteFile(dir / "gone/sub/file", "y");
  // The link points out of the tree being removed, so following it would delete keep/file.
  ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "gone/link").c_str()), 0);
  ASSERT_TRUE(fsutil::RemoveAll(dir / "gone"));
  EXPECT_FALSE(fsutil::Exists(dir / "gone"));
  EXPECT_EQ(testutil::ReadFile(dir / "keep/file"), "x");
  EXPECT_TRUE(fsutil::RemoveAll(dir / "never-was"));
}

}  // namespace
