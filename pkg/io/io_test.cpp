#include "pkg/io/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Hands out one byte per call, then an error or the end.
class Trickle final : public io::Reader {
 public:
  Trickle(std::string data, errors::Error end) : data_(std::move(data)), end_(std::move(end)) {}
  errors::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return errors::Fail(end_);
    buf[0] = data_[pos_++];
    return 1;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  errors::Error end_;
};

TEST(Io, CopyAndReadAll) {
  Trickle t("hello", io::ErrEOF);
  io::StringWriter w;
  auto n = io::Copy(w, t);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(w.str(), "hello");
  errors::Error broken = errors::New("connection reset");
  Trickle bad("ab", broken);
  auto all = io::ReadAll(bad);
  ASSERT_FALSE(all);
  EXPECT_TRUE(errors::Is(all.error(), broken));
}

// Takes at most two bytes per call and says nothing about the rest.
class Stingy final : public io::Writer {
 public:
  errors::Result<size_t> Write(std::string_view data) override {
    size_t n = std::min<size_t>(data.size(), 2);
    out.append(data.substr(0, n));
    return n;
  }
  std::string out;
};

TEST(Io, CopyFailsOnShortWrite) {
  io::StringReader r("hello");
  Stingy w;
  auto n = io::Copy(w, r);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), io::ErrShortWrite));
  EXPECT_EQ(n.error().Message(), "short write");
}

TEST(Io, ReadFullTellsEmptyFromShort) {
  char buf[4];
  io::StringReader empty("");
  EXPECT_TRUE(errors::Is(io::ReadFull(empty, buf).error(), io::ErrEOF));
  Trickle shortr("ab", io::ErrEOF);
  EXPECT_TRUE(errors::Is(io::ReadFull(shortr, buf).error(), io::ErrUnexpectedEOF));
  Trickle full("abcd", io::ErrEOF);
  EXPECT_TRUE(io::ReadFull(full, buf));
}

TEST(Io, LimitsAndErrno) {
  errors::Error tooLong = errors::New("body too large");
  io::StringReader r("0123456789");
  EXPECT_TRUE(errors::Is(io::ReadAllLimited(r, 9, tooLong).error(), tooLong));
  io::StringReader r2("0123456789");
  EXPECT_EQ(*io::ReadAllLimited(r2, 10, tooLong), "0123456789");
  io::StringReader r3("0123456789");
  io::LimitedReader lr(r3, 4);
  EXPECT_EQ(*io::ReadAll(lr), "0123");
  errors::Error e = errors::Wrap(io::FromErrno("open x", ENOENT), "reading");
  EXPECT_EQ(io::ErrnoOf(e), ENOENT);
  EXPECT_EQ(e.Message(), "reading: open x: No such file or directory");
}

// Streams are still read while the process exits (threads that were never
// joined), after ordinary statics are destroyed: the end of a stream must
// still be told then.
std::atomic<bool> g_probe_exit{false};
void ProbeAfterStaticTeardown() {
  if (!g_probe_exit) return;
  io::StringReader r("ab");
  auto all = io::ReadAll(r);
  char buf[4];
  io::StringReader shortr("xy");
  auto full = io::ReadFull(shortr, buf);
  std::string got = (all ? *all : all.error().Message()) + "|" + (full ? std::string("full") : full.error().Message());
  std::fprintf(stderr, "%s\n", got.c_str());
  std::_Exit(got == "ab|unexpected EOF" ? 0 : 3);
}
// Registered before any ordinary static is built, so it runs after all of them are destroyed.
__attribute__((constructor(101))) void RegisterExitProbe() { std::atexit(ProbeAfterStaticTeardown); }

void ExitAndProbe() {
  g_probe_exit = true;
  std::exit(0);
}

TEST(IoExit, EndOfStreamToldDuringStaticTeardown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitAndProbe(), ::testing::ExitedWithCode(0), "ab.unexpected EOF");
}

}  // namespace
