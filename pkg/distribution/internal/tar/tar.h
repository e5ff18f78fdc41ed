#pragma once
// A one-pass reader of tar streams (V7, ustar, pax and GNU forms). Entries
// come one at a time and their contents are read through the reader itself;
// nothing is seeked and only a header block is held at a time.

#include <cstdint>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/io/io.h"

namespace tar {

inline constexpr char kTypeReg = '0';
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeCont = '7';

// "archive/tar: invalid tar header": a block that is no header (bad checksum,
// bad number field, bad pax record).
extern const errors::Error ErrHeader;

struct Header {
  std::string name;      // pax "path" and GNU long names applied
  std::string linkname;  // likewise
  // A legacy regular entry ("\0") reads as kTypeReg, or kTypeDir when its
  // name ends in "/".
  char typeflag = kTypeReg;
  std::int64_t size = 0;  // bytes of content that Read yields
  std::int64_t mode = 0;  // the mode field as stored
};

class Reader final : public io::Reader {
 public:
  explicit Reader(io::Reader& stream) : r_(stream) {}

  // The next entry, skipping what is left of the current one. io::ErrEOF at
  // the end of the archive (also when the stream ends cleanly between
  // entries); io::ErrUnexpectedEOF when it ends inside a header or content.
  errors::Result<Header> Next();

  // The current entry's contents; io::ErrEOF once they are read.
  errors::Result<size_t> Read(std::span<char> buf) override;

 private:
  errors::Status Skip(std::uint64_t n);
  errors::Status ReadBlock(char* block);
  errors::Result<std::string> ReadSpecial(std::int64_t size);

  io::Reader& r_;
  std::uint64_t left_ = 0;     // content bytes of the current entry not yet read
  std::uint64_t padding_ = 0;  // zero bytes after the content up to the block boundary
  bool end_ = false;
  errors::Error failed_;
};

}  // namespace tar
