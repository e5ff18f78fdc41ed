/*
 * Implements the stream helpers and the string, limited and descriptor-backed streams. Data moves
 * by repeated Read calls, each giving a count or an error; the helpers recognise the end by
 * matching the EOF sentinel with errors::Is and pass other read errors on unchanged. The
 * descriptor streams retry interrupted system calls and turn other failures into ErrnoError
 * values, from which ErrnoOf recovers the number.
 */
#include "pkg/io/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace io {

namespace {

// The sentinels' nodes are never freed, and this file uses these handles
// rather than the globals: streams are still read by threads that were never
// joined while the process exits, after the globals are gone.
const errors::Error& Immortal(const char* text) { return *new errors::Error(errors::New(text)); }
// A function-local static is built on first use, so the sentinel is also ready for code that runs
// before the globals below are initialised.
const errors::Error& Eof() {
  static const errors::Error& e = Immortal("EOF");
  return e;
}
const errors::Error& UnexpectedEof() {
  static const errors::Error& e = Immortal("unexpected EOF");
  return e;
}
const errors::Error& Closed() {
  static const errors::Error& e = Immortal("read/write on closed stream");
  return e;
}
const errors::Error& ShortWrite() {
  static const errors::Error& e = Immortal("short write");
  return e;
}

}  // namespace

const errors::Error ErrEOF = Eof();
const errors::Error ErrUnexpectedEOF = UnexpectedEof();
const errors::Error ErrClosed = Closed();
const errors::Error ErrShortWrite = ShortWrite();

errors::Result<uint64_t> Copy(Writer& dst, Reader& src) {
  std::string buf(256 * 1024, '\0');
  uint64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      // The end of the stream is the only successful way out. On an error the count is lost,
      // though dst keeps what it already took.
      if (errors::Is(n.error(), Eof())) return total;
      return errors::Fail(n.error());
    }
    // A read of zero bytes isn't the end, so it is simply tried again.
    if (*n == 0) continue;
    auto w = dst.Write(std::string_view(buf.data(), *n));
    if (!w) return errors::Fail(w.error());
    // A writer that took less without saying why would lose the rest silently.
    if (*w != *n) return errors::Fail(ShortWrite());
    total += *n;
  }
}

errors::Result<std::string> ReadAll(Reader& src) {
  // No size can exceed this limit, so the empty error is never returned.
  return ReadAllLimited(src, std::numeric_limits<size_t>::max(), errors::Error());
}

errors::Result<std::string> ReadAllLimited(Reader& src, size_t limit, const errors::Error& too_long) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), Eof())) return out;
      return errors::Fail(n.error());
    }
    // Checked before appending, so out never outgrows limit and the subtraction can't wrap. With
    // limit 10 and 8 bytes held, a read of 2 fits and a read of 3 fails.
    if (*n > limit - out.size()) return errors::Fail(too_long);
    out.append(buf, *n);
  }
}

// An empty buf succeeds without touching src.
errors::Status ReadFull(Reader& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = src.Read(buf.subspan(got));
    if (!n) {
      if (errors::Is(n.error(), Eof())) return errors::Fail(got == 0 ? Eof() : UnexpectedEof());
      return errors::Fail(n.error());
    }
    got += *n;
  }
  return {};
}

errors::Result<size_t> StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return errors::Fail(Eof());
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

errors::Result<size_t> LimitedReader::Read(std::span<char> buf) {
  if (left_ == 0) return errors::Fail(Eof());
  // The cast loses nothing, since left_ is below buf.size() here. With 3 left, a 10-byte buffer is
  // cut to 3.
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  auto n = r_.Read(buf);
  // A failed read uses up none of the allowance. If the inner stream ends early its EOF passes
  // through and left_ stays above zero.
  if (n) left_ -= *n;
  return n;
}

errors::Result<size_t> FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // The kernel may take only part: if 60 of 100 bytes go out, the next call sends the 40 from
    // offset 60.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(FromErrno("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

errors::Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(FromErrno("read", errno));
    }
    // Zero bytes mean the end only if some were asked for; an empty buffer gets a count of 0
    // instead.
    if (n == 0 && !buf.empty()) return errors::Fail(Eof());
    return static_cast<size_t>(n);
  }
}

std::string ErrnoError::Message() const { return what + ": " + std::strerror(err); }

errors::Error FromErrno(std::string what, int err) { return errors::Make<ErrnoError>(std::move(what), err); }

int ErrnoOf(const errors::Error& e) {
  const ErrnoError* n = errors::As<ErrnoError>(e);
  return n ? n->err : 0;
}

}  // namespace io
