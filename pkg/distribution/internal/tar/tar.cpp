/*
 * Parses a tar stream front to back in 512-byte blocks. Next skips the unread rest of the current
 * entry, gathers the pax or GNU long-name blocks in front of a header and returns the merged
 * result; Read then hands out that entry's content. They share left_ and padding_: Next sets both
 * and Read counts left_ down, which tells Next how far away the following header is. A stream or
 * format error is kept in failed_ and returned again by later calls, while a normal end sets end_.
 */
#include "pkg/distribution/internal/tar/tar.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tar {

const errors::Error ErrHeader = errors::New("archive/tar: invalid tar header");

namespace {

constexpr size_t kBlock = 512;
// Pax records and GNU long names are held in memory; larger ones are refused.
constexpr std::int64_t kMaxSpecial = 1 << 20;

// A field that fills its whole width has no NUL, so the length bounds the search. The view points
// into the block and goes stale when the next block is read over it.
std::string_view Field(const char* block, size_t off, size_t len) {
  std::string_view f(block + off, len);
  size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// Octal text padded with blanks or NULs, or base-256 when the high bit of
// the first byte is set.
bool ParseNumber(const char* block, size_t off, size_t len, std::int64_t& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block + off);
  if (p[0] & 0x80) {
    // Bit 0x40 is the sign of a two's complement number. Negative input is inverted byte by byte
    // and -v - 1 undoes that at the end: twelve 0xFF bytes give v = 0 and so -1.
    bool negative = p[0] & 0x40;
    std::uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
      unsigned char c = negative ? static_cast<unsigned char>(~p[i]) : p[i];
      if (i == 0) c &= 0x7f;
      // A 12-byte field can hold more than 64 bits; once the top byte of v is in use, another
      // shift would lose it.
      if (v >> 56) return false;
      v = (v << 8) | c;
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = negative ? -static_cast<std::int64_t>(v) - 1 : static_cast<std::int64_t>(v);
    return true;
  }
  std::string_view f(block + off, len);
  // The explicit length 2 keeps the NUL in the set, since a plain literal would end at it. A field
  // of only blanks and NULs reads as 0, and "0000644" followed by a NUL gives 6*64 + 4*8 + 4 =
  // 420.
  size_t b = f.find_first_not_of(std::string_view(" \0", 2));
  if (b == std::string_view::npos) {
    out = 0;
    return true;
  }
  size_t e = f.find_last_not_of(std::string_view(" \0", 2));
  f = f.substr(b, e - b + 1);
  std::uint64_t v = 0;
  for (char c : f) {
    // With v below 2^60, v * 8 + 7 stays below 2^63 and cannot overflow.
    if (c < '0' || c > '7' || (v >> 60)) return false;
    v = v * 8 + static_cast<unsigned>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

bool ChecksumOK(const char* block) {
  std::int64_t stored = 0;
  if (!ParseNumber(block, 148, 8, stored)) return false;
  std::int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The checksum field counts as eight blanks, because the sum is taken before it is filled in.
    // Both sums are accepted since some old tar programs added the bytes as signed chars.
    char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

bool AllZero(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == 0; });
}

// Applies the records "<len> <key>=<value>\n" of a pax header that this
// reader uses.
bool ApplyPax(std::string_view data, std::string& path, std::string& linkpath, std::int64_t& size, bool& has_size) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    std::uint64_t n = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9' || n > (1u << 30)) return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // The length counts the whole record, its own digits, the blank and the newline included. For
    // "12 path=abc\n", sp is 2 and n is 12, so rec is the 8 bytes from offset 3, "path=abc".
    if (n <= sp + 1 || n > data.size() || data[n - 1] != '\n') return false;
    std::string_view rec = data.substr(sp + 1, n - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "linkpath") linkpath = std::string(value);
    if (key == "size") {
      std::int64_t v = 0;
      if (value.empty()) return false;
      for (char c : value) {
        // The bound is tested before the multiplication, so v * 10 + 9 cannot overflow.
        if (c < '0' || c > '9' || v > INT64_MAX / 10 - 9) return false;
        v = v * 10 + (c - '0');
      }
      size = v;
      has_size = true;
    }
    data.remove_prefix(n);
  }
  return true;
}

// Entries of these types have no content in the stream, whatever size their header states; Next
// reports size 0 for them.
bool HeaderOnly(char type) {
  return type == kTypeLink || type == kTypeSymlink || type == kTypeChar || type == kTypeBlock || type == kTypeDir ||
         type == kTypeFifo;
}

}  // namespace

// For a block that must follow, so even a clean end of the stream counts as a truncated archive.
errors::Status Reader::ReadBlock(char* block) {
  auto st = io::ReadFull(r_, std::span<char>(block, kBlock));
  if (!st && errors::Is(st.error(), io::ErrEOF)) return errors::Fail(io::ErrUnexpectedEOF);
  return st;
}

errors::Status Reader::Skip(std::uint64_t n) {
  char buf[32 * 1024];
  while (n > 0) {
    // Never asks for more than n bytes, or the start of the next header would be swallowed.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(n, sizeof buf));
    auto got = r_.Read(std::span<char>(buf, want));
    if (!got) {
      if (errors::Is(got.error(), io::ErrEOF)) return errors::Fail(io::ErrUnexpectedEOF);
      return errors::Fail(got.error());
    }
    n -= *got;
  }
  return {};
}

errors::Result<std::string> Reader::ReadSpecial(std::int64_t size) {
  // Checked before the allocation, so a header cannot demand more than 1 MiB of memory.
  if (size < 0 || size > kMaxSpecial) return errors::Fail(ErrHeader);
  std::string data(static_cast<size_t>(size), '\0');
  auto st = io::ReadFull(r_, data);
  if (!st) {
    if (errors::Is(st.error(), io::ErrEOF)) return errors::Fail(io::ErrUnexpectedEOF);
    return errors::Fail(st.error());
  }
  // The padding is consumed here, not left in padding_, so the loop in Next finds a header block
  // at once.
  if (auto pad = Skip((kBlock - size % kBlock) % kBlock); !pad) return errors::Fail(pad.error());
  return data;
}

errors::Result<Header> Reader::Next() {
  if (failed_) return errors::Fail(failed_);
  if (end_) return errors::Fail(io::ErrEOF);
  auto fail = [&](errors::Error e) {
    failed_ = e;
    return errors::Fail(e);
  };
  if (auto st = Skip(left_ + padding_); !st) return fail(st.error());
  left_ = padding_ = 0;

  // These outlive one turn of the loop: an x, L or K block describes the real header after it,
  // which the continue below goes on to read.
  std::string long_name, long_link, pax_path, pax_link;
  std::int64_t pax_size = 0;
  bool has_long_name = false, has_long_link = false, has_pax_size = false;
  char block[kBlock];
  for (;;) {
    auto st = io::ReadFull(r_, std::span<char>(block, kBlock));
    if (!st) {
      // An end of stream after a long name or pax path means the entry it describes is missing, so
      // that is not a normal end.
      if (errors::Is(st.error(), io::ErrEOF) && !has_long_name && !has_long_link && pax_path.empty()) {
        end_ = true;
        return errors::Fail(io::ErrEOF);
      }
      if (errors::Is(st.error(), io::ErrEOF)) return fail(io::ErrUnexpectedEOF);
      return fail(st.error());
    }
    if (AllZero(block)) {
      // The end marker is two zero blocks; a stream that stops after the
      // first is accepted as ended too.
      auto second = io::ReadFull(r_, std::span<char>(block, kBlock));
      if (!second && !errors::Is(second.error(), io::ErrEOF)) return fail(second.error());
      if (!second || AllZero(block)) {
        end_ = true;
        return errors::Fail(io::ErrEOF);
      }
      return fail(ErrHeader);
    }
    if (!ChecksumOK(block)) return fail(ErrHeader);

    std::int64_t size = 0, mode = 0;
    if (!ParseNumber(block, 124, 12, size) || size < 0 || !ParseNumber(block, 100, 8, mode)) return fail(ErrHeader);
    char type = block[156];

    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      auto data = ReadSpecial(size);
      if (!data) return fail(data.error());
      if (type == 'x') {
        if (!ApplyPax(*data, pax_path, pax_link, pax_size, has_pax_size)) return fail(ErrHeader);
      } else if (type == 'L' || type == 'K') {
        std::string_view v(*data);
        while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
        (type == 'L' ? long_name : long_link) = std::string(v);
        (type == 'L' ? has_long_name : has_long_link) = true;
      }
      continue;  // global pax headers carry nothing this reader uses
    }

    Header h;
    std::string_view magic(block + 257, 6);
    std::string name(Field(block, 0, 100));
    // Only the POSIX magic with its NUL enables the prefix. GNU headers have a blank there and use
    // the prefix bytes for other data.
    if (magic == std::string_view("ustar\0", 6)) {
      std::string_view prefix = Field(block, 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    // Pax wins over a GNU long name, which wins over the header field. An empty pax value counts
    // as absent.
    h.name = !pax_path.empty() ? pax_path : has_long_name ? long_name : name;
    h.linkname = !pax_link.empty() ? pax_link : has_long_link ? long_link : std::string(Field(block, 157, 100));
    h.size = has_pax_size ? pax_size : size;
    h.mode = mode;
    h.typeflag = type;
    if (type == '\0') h.typeflag = (!h.name.empty() && h.name.back() == '/') ? kTypeDir : kTypeReg;

    std::uint64_t content = HeaderOnly(h.typeflag) ? 0 : static_cast<std::uint64_t>(h.size);
    // The extension blocks lie between header and content and are not part of the size, so they
    // must be consumed here. They overwrite block, whose fields are already copied into h.
    if (type == 'S' && block[482] != 0) {
      // Old GNU sparse entries continue their map in extension blocks.
      do {
        if (auto ext = ReadBlock(block); !ext) return fail(ext.error());
      } while (block[504] != 0);
    }
    if (HeaderOnly(h.typeflag)) h.size = 0;
    left_ = content;
    // Content of 1000 bytes needs 512 - 488 = 24 bytes of padding; the outer modulo turns 512 into
    // 0 when the content ends on a block boundary.
    padding_ = (kBlock - content % kBlock) % kBlock;
    return h;
  }
}

errors::Result<size_t> Reader::Read(std::span<char> buf) {
  if (failed_) return errors::Fail(failed_);
  // Also the answer before the first Next and for entries without content. The padding is left for
  // Next to skip.
  if (left_ == 0) return errors::Fail(io::ErrEOF);
  if (buf.empty()) return 0;
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(left_, buf.size()));
  auto got = r_.Read(buf.first(want));
  if (!got) {
    failed_ = errors::Is(got.error(), io::ErrEOF) ? io::ErrUnexpectedEOF : got.error();
    return errors::Fail(failed_);
  }
  left_ -= *got;
  return *got;
}

}  // namespace tar
