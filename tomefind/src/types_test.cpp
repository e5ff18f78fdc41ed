/*
 * Exercises the error names, the counting allocator, the buffered writer and the manual section
 * markers. Each test builds its own objects, so no state passes between tests. Writer output goes
 * to a memory file that can be read back at any moment, which shows when bytes leave the buffer as
 * well as what they are. The allocator tests pair each successful allocate with a deallocate of
 * the same size, since the byte total depends on it.
 */
#include "tomefind/src/types.h"

#include <cerrno>
#include <set>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tomefind/tests/testutil.h"

namespace tomefind {
namespace {

using testing::MemWriter;

TEST(ErrorTest, NamesAreDistinctAndErrnoMapsToThem) {
  std::set<std::string_view> names;
  // Visits the enumerators by value from 0, so Error::Unexpected has to stay the last one: an
  // enumerator added after it would not be visited here.
  for (int i = 0; i <= static_cast<int>(Error::Unexpected); ++i)
    names.insert(errorName(static_cast<Error>(i)));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(Error::Unexpected) + 1);

  // EACCES and EPERM share one name, and EXDEV shows that a code without a name of its own ends up
  // as Unexpected.
  struct Case { int err; std::string_view name; };
  for (auto [err, name] : {Case{EACCES, "AccessDenied"}, Case{EPERM, "AccessDenied"},
                           Case{ENOENT, "FileNotFound"}, Case{ENOTDIR, "NotDir"},
                           Case{ELOOP, "SymLinkLoop"}, Case{ENAMETOOLONG, "NameTooLong"},
                           Case{EMFILE, "ProcessFdQuotaExceeded"},
                           Case{ENFILE, "SystemFdQuotaExceeded"}, Case{ENOMEM, "SystemResources"},
                           Case{EIO, "InputOutput"}, Case{ENOEXEC, "InvalidExe"},
                           Case{EXDEV, "Unexpected"}}) {
    EXPECT_EQ(errorName(errorFromErrno(err)), name) << err;
  }
}

TEST(CountingResourceTest, CountsBlocksAndReportsWhatIsStillHeld) {
  CountingResource res;
  void* a = res.allocate(10);
  void* b = res.allocate(20);
  EXPECT_EQ(res.liveBlocks(), 2u);
  EXPECT_EQ(res.liveBytes(), 30u);
  res.deallocate(a, 10);

  MemWriter sink;
  // The report goes straight to the descriptor, so no flush of the sink is needed. 10 + 20 - 10
  // leaves one block of 20 bytes.
  EXPECT_EQ(res.teardown(sink.writer().fd()), 1u);
  EXPECT_EQ(sink.contents(), "[!] allocator teardown: 1 blocks (20 bytes) still held\n");

  // Block b can still be released here because teardown only reports what is held; it frees
  // nothing.
  res.deallocate(b, 20);
  MemWriter clean;
  EXPECT_EQ(res.teardown(clean.writer().fd()), 0u);
  EXPECT_EQ(clean.contents(), "");
}

TEST(CountingResourceTest, FailsAfterTheGivenNumberOfAllocations) {
  CountingResource res;
  res.failAfter(2);
  void* a = res.allocate(8);
  void* b = res.allocate(8);
  // The limit of two stays in force, so the third and the fourth request both throw until
  // neverFail() lifts it. Failed requests do not add to liveBlocks().
  EXPECT_THROW((void)res.allocate(8), std::bad_alloc);
  EXPECT_THROW((void)res.allocate(8), std::bad_alloc);
  EXPECT_EQ(res.liveBlocks(), 2u);
  res.neverFail();
  void* c = res.allocate(8);
  res.deallocate(a, 8);
  res.deallocate(b, 8);
  res.deallocate(c, 8);
  EXPECT_EQ(res.liveBlocks(), 0u);
}

TEST(WriterTest, BuffersUntilFlushAndPassesLargeWritesThrough) {
  MemWriter mem(8);
  Writer& w = mem.writer();
  ASSERT_TRUE(w.write("abc"));
  EXPECT_EQ(mem.contents(), "");
  ASSERT_TRUE(w.write("defgh"));  // exactly fills the buffer
  EXPECT_EQ(mem.contents(), "");
  ASSERT_TRUE(w.write("i"));  // no room: the buffer goes out first
  EXPECT_EQ(mem.contents(), "abcdefgh");
  // The buffered "i" has to leave before these ten bytes, or the output would be out of order.
  ASSERT_TRUE(w.write("0123456789"));  // larger than the buffer
  EXPECT_EQ(mem.contents(), "abcdefghi0123456789");
  ASSERT_TRUE(w.write({"x", "y"}));
  // The largest 64-bit value has 20 digits, more than the 8-byte buffer holds.
  ASSERT_TRUE(w.writeUnsigned(18446744073709551615ull));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(mem.contents(), "abcdefghi0123456789xy18446744073709551615");
}

TEST(WriterTest, FailedWritesAreWriteFailed) {
  // Writes to /dev/full fail with ENOSPC. The four bytes of "fits" only reach the buffer, so their
  // failure shows up at the flush.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  char buf[16];
  Writer w(full, buf);
  ASSERT_TRUE(w.write("fits"));
  auto r = w.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::WriteFailed);
  // 64 bytes exceed the 16-byte buffer, so this write has to reach the descriptor and reports the
  // error itself.
  auto big = w.write(std::string(64, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), Error::WriteFailed);
  ::close(full);

  char buf2[16];
  Writer closed(-1, buf2);
  ASSERT_TRUE(closed.write("a"));
  EXPECT_EQ(closed.flush().error(), Error::WriteFailed);
}

TEST(ManEntryTest, SectionMarkers) {
  struct Case { std::string_view section, marker; };
  // "3ss" next to "3ssl" shows that a known suffix must match in full; other suffixes fall back to
  // the leading digit, as "1m" does.
  for (auto [section, marker] : {
           Case{"", "[?] Unknown"},       Case{"1", "[*] Command"},     Case{"1m", "[*] Command"},
           Case{"2", "[S] Syscall"},      Case{"3", "[L] C Library"},   Case{"3c", "[L] C Library"},
           Case{"3ssl", "[L] OpenSSL"},   Case{"3tcl", "[L] Tcl API"},  Case{"3pm", "[L] Perl"},
           Case{"3p", "[L] POSIX"},       Case{"3posix", "[L] POSIX"},  Case{"3x", "[L] X11/ncurses"},
           Case{"3ss", "[L] C Library"},  Case{"4", "[D] Device"},      Case{"5", "[F] Format"},
           Case{"6", "[G] Game"},         Case{"7", "[M] Misc"},        Case{"8", "[A] Admin"},
           Case{"9", "[K] Kernel"},       Case{"n", "[?] Unknown"},     Case{"0", "[?] Unknown"},
       }) {
    ManEntry e;
    e.section = section;
    EXPECT_EQ(e.getSectionMarker(), marker) << section;
  }
}

}  // namespace
}  // namespace tomefind
