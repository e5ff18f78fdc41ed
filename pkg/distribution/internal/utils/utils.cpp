/*
 * Makes arbitrary bytes fit for a log entry. Text is decoded as UTF-8 one character at a time,
 * line breaks, tabs and backslashes become two-character escapes, other control or unprintable
 * characters become '?', and the rest is encoded again. Output over kMaxLogLength bytes is cut and
 * marked with a suffix.
 */
#include "pkg/distribution/internal/utils/utils.h"

#include "pkg/strfmt/strfmt.h"

namespace utils {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The character at s[i] and its length; a byte that starts no valid
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) reads as
// U+FFFD of length 1.
char32_t Decode(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The length test comes first, so a sequence cut short never reads past the end of s.
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char c0 = b(0);
  *len = 1;
  if (c0 < 0x80) return c0;
  // Lead bytes 0xC0 and 0xC1 could only spell characters below 0x80, so the range starts at 0xC2.
  // For C3 A9 the result is (3 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    *len = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  // The second byte has a narrower range after 0xE0, to exclude overlong forms, and after 0xED, to
  // exclude surrogates.
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1, c0 == 0xE0 ? 0xA0 : 0x80, c0 == 0xED ? 0x9F : 0xBF) && cont(2)) {
    *len = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1, c0 == 0xF0 ? 0x90 : 0x80, c0 == 0xF4 ? 0x8F : 0xBF) && cont(2) &&
      cont(3)) {
    *len = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
           (b(3) & 0x3F);
  }
  return kReplacement;
}

void Encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}


}  // namespace

std::string SanitizeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size() < kMaxLogLength ? text.size() : kMaxLogLength + kTruncatedSuffix.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    char32_t c = Decode(text, i, &len);
    i += len;
    switch (c) {
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      // Escaped as well, so a backslash followed by n in the input stays distinct from a real
      // newline.
      case U'\\': out += "\\\\"; break;
      default:
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
          out += '?';
        } else if (strfmt::IsPrint(c)) {
          Encode(c, out);
        } else {
          out += '?';
        }
    }
    // Nothing past the cut is kept; stop reading a long text early.
    if (out.size() > kMaxLogLength) break;
  }
  if (out.size() > kMaxLogLength) {
    // The suffix is added on top of the limit, and output of exactly kMaxLogLength bytes is left
    // whole.
    out.resize(kMaxLogLength);
    out += kTruncatedSuffix;
  }
  return out;
}

}  // namespace utils
