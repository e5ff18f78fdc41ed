/*
 * Decodes padded base64 strictly, four characters at a time. Each round of the outer loop gathers
 * the 6-bit values of one quantum from a lookup table, joins them to 24 bits and writes up to
 * three bytes. Line ends are passed over wherever they stand, but still count in the offsets that
 * errors report. Padding ends the text: only line ends may follow it.
 */
#include "cli/config/configfile/base64.h"

#include <array>

#include "pkg/strfmt/strfmt.h"

namespace config::configfile {

namespace {

constexpr std::array<int, 256> MakeTable() {
  std::array<int, 256> t{};
  // -1 marks a byte outside the alphabet; 0 would not do, as it is the value of 'A'.
  for (auto& v : t) v = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr std::array<int, 256> kTable = MakeTable();

errors::Error Corrupt(size_t offset) { return strfmt::Errorf("illegal base64 data at input byte %d", offset); }

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

size_t DecodedLen(size_t text_len) { return text_len / 4 * 3; }

errors::Result<size_t> DecodeBase64(std::string_view text, std::string& out) {
  out.assign(DecodedLen(text.size()), '\0');
  size_t n = 0;
  size_t i = 0;
  for (;;) {
    unsigned quantum[4];
    size_t j = 0;
    size_t pad_at = 4;
    while (j < 4) {
      if (i == text.size()) {
        if (j == 0) return n;
        // The text ended inside a quantum; for "YQ" both i and j are 2, so the offset is 0.
        return errors::Fail(Corrupt(i - j));
      }
      char c = text[i];
      if (IsLineEnd(c)) {
        ++i;
        continue;
      }
      if (c == '=') {
        // Padding: only in the last two places of a quantum, "==" or "=".
        if (j < 2) return errors::Fail(Corrupt(i));
        size_t at = i++;
        // With two characters read a second "=" must follow, line ends aside; if not, the error
        // names the first "=", as offset 2 for "YQ=".
        if (j == 2) {
          while (i < text.size() && IsLineEnd(text[i])) ++i;
          if (i == text.size() || text[i] != '=') return errors::Fail(Corrupt(at));
          ++i;
        }
        while (i < text.size() && IsLineEnd(text[i])) ++i;
        if (i < text.size()) return errors::Fail(Corrupt(i));
        pad_at = j;
        break;
      }
      int v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) return errors::Fail(Corrupt(i));
      quantum[j++] = static_cast<unsigned>(v);
      ++i;
    }
    // Places taken by padding count as zero bits, so the shifts below work for short quanta too.
    for (size_t k = pad_at; k < 4; ++k) quantum[k] = 0;
    // "YWJj" has the values 24, 22, 9 and 35, which join to 0x616263, the bytes of "abc".
    unsigned bits = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    // Padding at place 2 leaves one byte, at place 3 two bytes; a full quantum gives three.
    size_t produce = pad_at == 4 ? 3 : pad_at - 1;
    if (n + produce > out.size()) out.resize(n + produce, '\0');
    out[n++] = static_cast<char>(bits >> 16);
    if (produce > 1) out[n++] = static_cast<char>(bits >> 8 & 0xff);
    if (produce > 2) out[n++] = static_cast<char>(bits & 0xff);
    if (pad_at != 4) return n;
  }
}

}  // namespace config::configfile
