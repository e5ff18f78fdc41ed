#pragma once
// Byte streams. A Reader fills part of a buffer per call; the end of the
// stream is the sentinel ErrEOF, returned only when no byte was read.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace io {

extern const errors::Error ErrEOF;               // "EOF"
extern const errors::Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const errors::Error ErrClosed;            // "read/write on closed stream"
extern const errors::Error ErrShortWrite;        // "short write"

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; returns ErrEOF only when no byte was read.
  virtual errors::Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or returns an error.
  virtual errors::Result<size_t> Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual errors::Status Close() = 0;
};

// A response or request body: read, then closed exactly once by its owner.
class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// Copies until src ends; returns the bytes copied. A write that reports fewer
// bytes than it was given, with no error, fails with ErrShortWrite.
errors::Result<uint64_t> Copy(Writer& dst, Reader& src);
// Reads until the end of the stream.
errors::Result<std::string> ReadAll(Reader& src);
// Reads at most limit bytes; a longer stream fails with too_long.
errors::Result<std::string> ReadAllLimited(Reader& src, size_t limit, const errors::Error& too_long);
// Fills buf completely: ErrEOF when nothing was read, ErrUnexpectedEOF when part was.
errors::Status ReadFull(Reader& src, std::span<char> buf);

// Reads a fixed string.
class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Status Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Collects what is written.
class StringWriter final : public Writer {
 public:
  errors::Result<size_t> Write(std::string_view data) override {
    out_.append(data);
    return data.size();
  }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Ends after n bytes of the inner reader.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, uint64_t n) : r_(r), left_(n) {}
  errors::Result<size_t> Read(std::span<char> buf) override;
  uint64_t Left() const { return left_; }

 private:
  Reader& r_;
  uint64_t left_;
};

// A file descriptor as a stream (not owned unless asked).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  errors::Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  errors::Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

// An error from errno with the text "<what>: <strerror>", matching ErrnoError.
struct ErrnoError : errors::Base {
  ErrnoError(std::string what, int err) : what(std::move(what)), err(err) {}
  std::string Message() const override;
  std::string what;
  int err;
};
errors::Error FromErrno(std::string what, int err);
// The errno carried anywhere in the chain, or 0.
int ErrnoOf(const errors::Error& e);

}  // namespace io
