/*
 * Builds small trees in temporary directories with shell commands and checks Size against totals
 * known from those commands or computed by find, awk and du over the same tree. Failures are
 * checked by errno, and for missing paths also by the path in the message. The commands need GNU
 * options such as find -printf and du --apparent-size.
 */
#include "pkg/diskusage/diskusage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/io/io.h"
#include "tests/support/testutil.h"

namespace diskusage {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

// Runs a shell command in dir and returns its standard output.
std::string Shell(const std::string& dir, const std::string& command) {
  // With && a failed cd stops the command from running in the wrong directory. A non-zero status
  // marks the test as failed, but the output is still returned and the caller goes on.
  auto r = testutil::ShRun("cd " + testutil::ShQuote(dir) + " && " + command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
  return r.out;
}

std::int64_t ShellNumber(const std::string& dir, const std::string& command) {
  // stoll ignores the trailing newline but throws when there is no number at all, which is why the
  // awk sums print s+0: that gives 0 even for empty input.
  return std::stoll(Shell(dir, command));
}

TEST(Size, CountsRegularFilesOnly) {
  TempDir outside, tmp;
  // A sparse 1 GiB target: a followed link would show at once.
  Shell(outside.path(), "truncate -s 1G big");
  Shell(tmp.path(), "printf 0123456789 > ten && mkdir empty && ln -s '" + outside.path() + "/big' link && ln -s '" +
                        outside.path() + "' dirlink");
  auto size = Size(tmp.path());
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(*size, 10);

  auto slash = Size(tmp.path() + "/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(*slash, 10);
}

TEST(Size, OfOneEntry) {
  TempDir tmp;
  // The link must count neither the 12345 bytes of its target nor the 4 bytes of its own target
  // name.
  Shell(tmp.path(), "head -c 12345 /dev/zero > file && : > zero && ln -s file link && mkfifo pipe");
  struct Case {
    const char* name;
    std::int64_t want;
  } cases[] = {{"file", 12345}, {"zero", 0}, {"link", 0}, {"pipe", 0}};
  for (const auto& c : cases) {
    auto size = Size(tmp.path() + "/" + c.name);
    ASSERT_TRUE(size) << c.name << ": " << size.error().Message();
    EXPECT_EQ(*size, c.want) << c.name;
  }
}

TEST(Size, CountsAHardLinkedFileOnceLikeFindByInode) {
  TempDir store, tmp;
  // Linked from outside the tree too, as bundles link the store's blobs.
  Shell(store.path(), "head -c 7000 /dev/urandom > blob");
  // The file two gets three names and one gets two. The blob has a second name only outside the
  // tree, so its link count is 2 although the walk meets it once, and it must still be counted.
  Shell(tmp.path(),
        "mkdir -p a/b/c d empty && head -c 1000 /dev/zero > a/one && head -c 2048 /dev/zero > a/b/two && "
        "head -c 333 /dev/zero > a/b/c/three && : > d/empty-file && "
        "ln a/b/two d/two-again && ln a/b/two a/b/c/two-thrice && ln a/one a/one-link && "
        "ln '" + store.path() + "/blob' d/model.gguf && ln -s ../a d/alink && mkfifo d/fifo");
  ASSERT_EQ(fs::hard_link_count(tmp.path() + "/a/b/two"), 3u);

  auto size = Size(tmp.path());
  ASSERT_TRUE(size) << size.error().Message();
  // Every regular file, each inode once.
  std::int64_t by_inode =
      ShellNumber(tmp.path(), "find . -type f -printf '%D:%i %s\\n' | sort -u | awk '{s+=$2} END {print s+0}'");
  EXPECT_EQ(*size, by_inode);
  // Spelled out as 10381 so that the shell pipeline and Size cannot agree on a wrong number.
  EXPECT_EQ(*size, 1000 + 2048 + 333 + 7000);
  // Counted per link the same tree would seem larger by the extra links.
  std::int64_t per_link = ShellNumber(tmp.path(), "find . -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
  // Two extra names for two and one for one make 10381 + 4096 + 1000 = 15477; the blob adds
  // nothing, as it appears once here.
  EXPECT_EQ(per_link, *size + 2 * 2048 + 1000);
  // du counts hard links once as well; its apparent size adds the directories.
  std::int64_t dirs = ShellNumber(tmp.path(), "find . -type d -printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
  std::int64_t links = ShellNumber(tmp.path(), "find . -type l -printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
  std::int64_t du = ShellNumber(tmp.path(), "du -s --apparent-size -B1 . | cut -f1");
  // du also includes the sizes of directories and symbolic links, which Size counts as 0, so both
  // are taken off first.
  EXPECT_EQ(*size, du - dirs - links);
}

TEST(Size, MissingPathFails) {
  TempDir tmp;
  Shell(tmp.path(), "printf x > file");
  struct Case {
    const char* name;
    int err;
  } cases[] = {{"absent", ENOENT}, {"file/inside", ENOTDIR}};
  for (const auto& c : cases) {
    std::string path = tmp.path() + "/" + c.name;
    auto size = Size(path);
    ASSERT_FALSE(size) << c.name;
    EXPECT_EQ(io::ErrnoOf(size.error()), c.err) << c.name;
    EXPECT_NE(size.error().Message().find(path), std::string::npos) << size.error().Message();
  }
}

TEST(Size, UnreadableDirectoryFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir tmp;
  // "file" sorts before "locked", so 5 bytes are already added when the walk fails; the error
  // replaces that partial total.
  Shell(tmp.path(), "mkdir -p a/locked && printf 12345 > a/file && chmod 000 a/locked");
  auto size = Size(tmp.path());
  ASSERT_FALSE(size);
  EXPECT_EQ(io::ErrnoOf(size.error()), EACCES) << size.error().Message();
  ::chmod((tmp.path() + "/a/locked").c_str(), 0700);
}

}  // namespace
}  // namespace diskusage
