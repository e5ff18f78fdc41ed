/*
 * Builds text from printf-like formats in the style of Go's fmt package, over typed Arg values.
 * FormatArgs walks the format, parses flags, width and precision, has Verb render the next
 * argument and pads the result. Verb falls back on DefaultForm, the plain text of a value, and on
 * Quote for escaped text. A missing or surplus argument or an unknown verb is not raised as an
 * error but written into the output as a "%!" marker. UTF-8 decoding and character classes come
 * from ICU.
 */
#include "pkg/strfmt/strfmt.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace strfmt {

bool IsPrint(char32_t ch) {
  const UChar32 c = static_cast<UChar32>(ch);
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

namespace {

// Writes exactly the given number of digits, highest first, with leading zeros kept: 7 with two
// digits gives "07". Higher bits are dropped.
void AppendHex(std::string& out, unsigned long v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xf];
}

// Characters as Go counts them for widths: each byte of an invalid sequence
// is one.
size_t RuneCount(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  size_t n = 0;
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT moves i past the sequence and sets c negative when it is invalid; the bytes it
    // consumed are then counted one by one.
    n += c < 0 ? static_cast<size_t>(i - start) : 1;
  }
  return n;
}

// Width counts characters, not bytes, and longer text is never cut. Left alignment wins over zero
// padding.
std::string Pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0) return s;
  const size_t runes = RuneCount(s);
  if (runes >= static_cast<size_t>(width)) return s;
  size_t n = static_cast<size_t>(width) - runes;
  if (left) return s + std::string(n, ' ');
  if (zero) {
    // Zeros go between the sign and the digits: "-5" at width 4 becomes "-005".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

std::string FormatDouble(double d, int precision, char verb) {
  // Handled first, because the search for the exponent below relies on an 'e' in the text.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (precision < 0 && verb == 'v') {
    // The shortest digits that read back the same value, in Go's %v form:
    // an exponent when it is below -4 or at least 6 ("1e+06"), else plain.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const char* e = sci.data() + sci.find('e') + 1;
    // from_chars accepts a minus sign but no plus.
    if (*e == '+') ++e;
    int exp = 0;
    std::from_chars(e, sci.data() + sci.size(), exp);
    // 1500000 is "1.5e+06" and stays as it is; 250000 is "2.5e+05", exponent 5, and is written
    // again in plain form.
    if (exp < -4 || exp >= 6) return std::string(sci);
    // Overwrites buf, so sci must not be used from here on. With the exponent between -4 and 5 the
    // plain form fits easily.
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  const int p = precision < 0 ? 6 : precision;
  // The first call only measures. The second also writes a terminator, hence the extra 1, which
  // lands on the string's own.
  int n = std::snprintf(nullptr, 0, "%.*f", p, d);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", p, d);
  return out;
}

// Picks the overload for the type the argument holds; a type that none of them accepts stops the
// build. A list of a and b becomes "[a b]".
std::string DefaultForm(const Arg& a) {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatDouble(d, -1, 'v'); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const errors::Error& e) const { return e.Message(); }
    std::string operator()(const Arg::List& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ' ';
        out += l[i];
      }
      return out + "]";
    }
  };
  return std::visit(V{}, a.v);
}

// Renders one argument without padding. Only 'w' touches causes, which may be null when the caller
// does not collect them.
std::string Verb(char verb, int precision, const Arg& a, std::vector<errors::Error>* causes) {
  switch (verb) {
    case 'v':
    case 's':
      if (precision >= 0 && verb == 'v') {
        if (auto* d = std::get_if<double>(&a.v)) return FormatDouble(*d, precision, 'f');
      }
      return DefaultForm(a);
    case 'w':
      if (auto* e = std::get_if<errors::Error>(&a.v)) {
        // An empty error is still printed but not recorded as a cause.
        if (causes && *e) causes->push_back(*e);
        return e->Message();
      }
      return "%!w(" + DefaultForm(a) + ")";
    case 'q':
      // Elements are quoted one by one so their borders stay visible: a b and c give ["a b" "c"].
      if (auto* l = std::get_if<Arg::List>(&a.v)) {
        std::string out = "[";
        for (size_t i = 0; i < l->size(); ++i) {
          if (i) out += ' ';
          out += Quote((*l)[i]);
        }
        return out + "]";
      }
      return Quote(DefaultForm(a));
    case 'd':
      // A double is not rounded for 'd' but marked: 1.5 gives "%!d(float64=1.5)".
      if (auto* d = std::get_if<double>(&a.v)) return "%!d(float64=" + FormatDouble(*d, -1, 'v') + ")";
      return DefaultForm(a);
    case 't':
      return DefaultForm(a);
    case 'f':
      if (auto* d = std::get_if<double>(&a.v)) return FormatDouble(*d, precision, 'f');
      if (auto* i = std::get_if<std::int64_t>(&a.v)) return FormatDouble(static_cast<double>(*i), precision, 'f');
      if (auto* u = std::get_if<std::uint64_t>(&a.v)) return FormatDouble(static_cast<double>(*u), precision, 'f');
      return "%!f(" + DefaultForm(a) + ")";
    case 'x':
    case 'X': {
      std::string out;
      if (auto* i = std::get_if<std::int64_t>(&a.v)) {
        char buf[32];
        // Negated in unsigned arithmetic: the most negative value has no positive twin.
        const auto mag = *i < 0 ? 0ull - static_cast<unsigned long long>(*i) : static_cast<unsigned long long>(*i);
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", mag);
        // The sign is written apart from the magnitude, so -255 gives "-ff" and not its two's
        // complement form.
        return (*i < 0 ? "-" : "") + std::string(buf);
      }
      if (auto* u = std::get_if<std::uint64_t>(&a.v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(*u));
        return buf;
      }
      static const char* lower = "0123456789abcdef";
      static const char* upper = "0123456789ABCDEF";
      const char* digits = verb == 'x' ? lower : upper;
      // Other values are dumped byte by byte from their default text: "hi" gives "6869". The bytes
      // must be unsigned, or those from 0x80 up would give a negative index.
      for (unsigned char c : DefaultForm(a)) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
      }
      return out;
    }
    default:
      return std::string("%!") + verb + "(" + DefaultForm(a) + ")";
  }
}

}  // namespace

// Strips ASCII white space only. The result points into the caller's text and is valid no longer
// than that; blank input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      // Each byte of an invalid sequence on its own.
      for (int32_t j = start; j < i; ++j) {
        out += "\\x";
        AppendHex(out, s[j], 2);
      }
      continue;
    }
    // Inside this switch, continue goes on with the outer loop, so these characters skip the
    // printable check below.
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (IsPrint(c)) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (c < 0x80) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned long>(c), 2);
    } else if (c < 0x10000) {
      out += "\\u";
      AppendHex(out, static_cast<unsigned long>(c), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<unsigned long>(c), 8);
    }
  }
  out += '"';
  return out;
}

// Arguments are used strictly in order, with next as the index of the first unused one. A "%%"
// uses none.
std::string FormatArgs(std::string_view format, const std::vector<Arg>& args, std::vector<errors::Error>* causes) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false, plus = false;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" means zero
    // padding and width 8.
    for (; i < format.size(); ++i) {
      if (format[i] == '-') left = true;
      else if (format[i] == '0') zero = true;
      else if (format[i] == '+') plus = true;
      else break;
    }
    int width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') width = width * 10 + (format[i++] - '0');
    // -1 stands for no precision given, while a bare "." means 0, so "%.f" prints no decimals.
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
      precision = 0;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') precision = precision * 10 + (format[i++] - '0');
    }
    // The format ended in the middle of a directive, as in "%-5"; no argument is used up.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    std::string s = Verb(verb, precision, args[next++], causes);
    // The plus is added before padding so that Pad can keep it in front: "%+05d" with 42 gives
    // "+0042".
    if (plus && (verb == 'd' || verb == 'f') && !s.empty() && s[0] != '-') s = "+" + s;
    out += Pad(std::move(s), width, left, zero && !left && verb != 's' && verb != 'q' && verb != 'v');
  }
  // Left-over arguments are appended so they don't vanish: format "x" with 1 and a gives
  // "x%!(EXTRA 1, a)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += DefaultForm(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace strfmt
