/*
 * Builds JSON text piece by piece in one string while a stack of open objects and arrays decides
 * where commas, line breaks and closing brackets go. Values pass through BeforeValue, which checks
 * that a value may stand there and places its separator; names get theirs in Key or, for text that
 * is already encoded, in Raw. Once the stack is empty after a value, done_ blocks a second one.
 * The first error empties both the text and the stack, and err_ then turns later writing calls
 * into no-ops.
 */
#include "pkg/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "pkg/json/reader.h"
#include "pkg/json/utf8.h"
#include "pkg/strfmt/strfmt.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other control characters, and <, > and & so that the text is
          // safe to embed in HTML.
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = detail::DecodeRune(s, i, &cp);
    if (n == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line separators end JavaScript string literals.
      out.append(s, start, i - start);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    // A valid multi-byte sequence joins the pending run and is later copied as it is.
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

errors::Result<std::string> FormatDouble(double v) {
  if (std::isnan(v)) return errors::Fail(errors::New("json: unsupported value: NaN"));
  if (std::isinf(v)) return errors::Fail(errors::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  const double a = std::fabs(v);
  // Zero is excluded by hand, as it would otherwise count as smaller than 1e-6 and get an
  // exponent.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // The shortest digits that read back as v, then laid out as plain
  // decimals or as an exponent form.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  // The sign goes out first, so the layout below handles bare digits only. Negative zero keeps its
  // sign and gives "-0".
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Splits the text into digits without the point and a decimal exponent: 1234.5 arrives as
  // "1.2345e+03" and gives "12345" and 3.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  if (exp) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int ae = exponent < 0 ? -exponent : exponent;
    // Two exponent digits at least, except that "e-07" is written "e-7".
    if (ae < 10 && exponent >= 0) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // 0.00015 has digits "15" and exponent -4, so three zeros follow the point.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    // A whole number: 1200 has digits "12" and exponent 3, so 3 + 1 - 2 = 2 zeros are added.
    out += digits;
    out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: "12345" with exponent 3 gives "1234.5".
    out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

Writer::Writer(Style style) : style_(style) {}

// Keeps the first error only. Clearing stack_ invalidates references to its levels, so callers
// return right after a failure.
void Writer::Fail(errors::Error err) {
  if (err_) return;
  err_ = std::move(err);
  out_.clear();
  stack_.clear();
}

// depth is the number of open levels. Closing calls pop their level first, so the bracket lines up
// with the line that opened it.
void Writer::Newline(std::size_t depth) {
  if (style_ != Style::Indent) return;
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Places the separator before a value; false when no value may come here.
bool Writer::BeforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      Fail(errors::New("json: writer: second top-level value"));
      return false;
    }
    return true;
  }
  Level& top = stack_.back();
  // In an object, Key has already written the comma and the line break, so the value only uses up
  // the pending key.
  if (top.object) {
    if (!top.have_key) {
      Fail(errors::New("json: writer: object member without a key"));
      return false;
    }
    top.have_key = false;
    return true;
  }
  if (!top.empty) out_ += ',';
  top.empty = false;
  Newline(stack_.size());
  return true;
}

void Writer::Key(std::string_view name) {
  if (err_) return;
  // The empty test must come first, as back() needs an element. A key still waiting for its value
  // makes a second key an error.
  if (stack_.empty() || !stack_.back().object || stack_.back().have_key) {
    Fail(errors::New("json: writer: key outside an object or without a value"));
    return;
  }
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  Newline(stack_.size());
  AppendQuoted(out_, name);
  out_ += ':';
  if (style_ == Style::Indent) out_ += ' ';
  top.have_key = true;
}

void Writer::BeginObject() {
  if (!BeforeValue()) return;
  out_ += '{';
  stack_.push_back(Level{true});
}

void Writer::BeginArray() {
  if (!BeforeValue()) return;
  out_ += '[';
  stack_.push_back(Level{false});
}

void Writer::EndObject() {
  if (err_) return;
  // A pending key counts as an error too, since closing here would leave a name without a value.
  if (stack_.empty() || !stack_.back().object || stack_.back().have_key) {
    Fail(errors::New("json: writer: EndObject without an open object"));
    return;
  }
  // Read before the pop removes the level; an empty object closes on the same line as "{}".
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline(stack_.size());
  out_ += '}';
  if (stack_.empty()) done_ = true;
}

void Writer::EndArray() {
  if (err_) return;
  if (stack_.empty() || stack_.back().object) {
    Fail(errors::New("json: writer: EndArray without an open array"));
    return;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline(stack_.size());
  out_ += ']';
  if (stack_.empty()) done_ = true;
}

void Writer::String(std::string_view text) {
  if (!BeforeValue()) return;
  AppendQuoted(out_, text);
  if (stack_.empty()) done_ = true;
}

void Writer::Int(std::int64_t v) {
  if (!BeforeValue()) return;
  // The longest 64-bit value takes 20 characters, sign included. to_chars writes no terminator,
  // hence the append by end pointer.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  if (stack_.empty()) done_ = true;
}

void Writer::Uint(std::uint64_t v) {
  if (!BeforeValue()) return;
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  if (stack_.empty()) done_ = true;
}

void Writer::Double(double v) {
  if (err_) return;
  // Formatting comes before BeforeValue, so for NaN or an infinity that error is the one recorded,
  // even if the call is also out of place.
  auto text = FormatDouble(v);
  if (!text) {
    Fail(text.error());
    return;
  }
  if (!BeforeValue()) return;
  out_ += *text;
  if (stack_.empty()) done_ = true;
}

void Writer::Bool(bool v) {
  if (!BeforeValue()) return;
  out_ += v ? "true" : "false";
  if (stack_.empty()) done_ = true;
}

void Writer::Null() {
  if (!BeforeValue()) return;
  out_ += "null";
  if (stack_.empty()) done_ = true;
}

void Writer::Time(const json::Time& t) {
  if (err_) return;
  // The year is taken at the time's own offset because that is the year printed:
  // 9999-12-31T23:30:00Z at +01:00 falls in 10000 and is refused.
  const std::int64_t year = Year(t);
  if (year < 0 || year > 9999) {
    Fail(errors::New(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
    return;
  }
  String(FormatRFC3339Nano(t));
}

void Writer::Raw(std::string_view text) {
  if (err_) return;
  // The walk below depends on this check: it looks for closing quotes without testing for the end
  // of the text and expects brackets to match.
  if (auto checked = Parse(text); !checked) {
    Fail(strfmt::Errorf("json: raw value: %w", checked.error()));
    return;
  }
  // The text is valid JSON: walk its tokens, keeping numbers and literals as
  // written and re-escaping strings as String would need.
  std::size_t i = 0;
  const std::size_t base = stack_.size();
  // Inside the raw value (never at its own top), a string where an object
  // expects a name is that name.
  auto in_object_key_position = [&] {
    // At its own top a raw string is a value, so in an object still waiting for a name it reaches
    // BeforeValue and fails there.
    return stack_.size() > base && stack_.back().object && !stack_.back().have_key;
  };
  while (i < text.size() && !err_) {
    const char c = text[i];
    // The writer places its own commas, colons and blanks, which is how the text takes on this
    // writer's style.
    if (IsSpace(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    switch (c) {
      case '{':
        BeginObject();
        ++i;
        continue;
      case '}':
        EndObject();
        ++i;
        continue;
      case '[':
        BeginArray();
        ++i;
        continue;
      case ']':
        EndArray();
        ++i;
        continue;
      default:
        break;
    }
    std::size_t j = i;
    if (c == '"') {
      // A backslash takes the next character with it, so the \" in "a\"b" does not end the string.
      for (++j; text[j] != '"'; ++j)
        if (text[j] == '\\') ++j;
      ++j;
    } else {
      while (j < text.size() && !IsSpace(text[j]) && text[j] != ',' && text[j] != ']' && text[j] != '}') ++j;
    }
    std::string_view tok = text.substr(i, j - i);
    i = j;
    // AppendQuoted would not do here: it would escape the backslashes of existing escapes a second
    // time.
    std::string piece;
    if (tok.front() == '"') {
      // Escape "<", ">", "&" and the line separators inside the literal; all
      // else, escapes included, stays as written.
      for (std::size_t k = 0; k < tok.size();) {
        const unsigned char ch = static_cast<unsigned char>(tok[k]);
        if (ch == '<' || ch == '>' || ch == '&') {
          piece += "\\u00";
          piece += kHex[ch >> 4];
          piece += kHex[ch & 0xF];
          ++k;
          continue;
        }
        if (ch < 0x80) {
          piece += static_cast<char>(ch);
          ++k;
          continue;
        }
        char32_t cp = 0;
        const std::size_t n = detail::DecodeRune(tok, k, &cp);
        if (n == 0) {
          piece += "\\ufffd";
          ++k;
        } else if (cp == 0x2028 || cp == 0x2029) {
          piece += cp == 0x2028 ? "\\u2028" : "\\u2029";
          k += n;
        } else {
          piece.append(tok, k, n);
          k += n;
        }
      }
    } else {
      piece = tok;
    }
    // Does the same bookkeeping as Key, which cannot be called because it would quote and escape
    // the finished literal again.
    if (tok.front() == '"' && in_object_key_position()) {
      Level& top = stack_.back();
      if (!top.empty) out_ += ',';
      top.empty = false;
      Newline(stack_.size());
      out_ += piece;
      out_ += ':';
      if (style_ == Style::Indent) out_ += ' ';
      top.have_key = true;
      continue;
    }
    if (!BeforeValue()) return;
    out_ += piece;
    if (stack_.empty()) done_ = true;
  }
}

errors::Status Writer::Status() const {
  if (err_) return errors::Fail(err_);
  return {};
}

// A new writer is not complete either, as done_ is set only after a top-level value has been
// written.
bool Writer::Complete() const { return !err_ && done_ && stack_.empty(); }

std::string Writer::Take() {
  std::string out = std::move(out_);
  // A moved-from string has unspecified content, so it is emptied explicitly. done_ and stack_
  // stay as they were: taking the text does not make room for another top-level value.
  out_.clear();
  return out;
}

// std::map already iterates in key order, so no sorting is needed.
void WriteStringMap(Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

void WriteStringMap(Writer& w, const std::unordered_map<std::string, std::string>& m) {
  // Sorts pointers to the entries rather than copies of the strings. Keys are unique, so the order
  // is fully determined and matches the std::map overload.
  std::vector<const std::pair<const std::string, std::string>*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* kv : items) {
    w.Key(kv->first);
    w.String(kv->second);
  }
  w.EndObject();
}

}  // namespace json
