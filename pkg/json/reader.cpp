/*
 * Turns JSON text into Boost.JSON values and copies typed fields out of them, reporting failures
 * as errors::Error. Text goes through ParseAt, which drives a parser whose Handler builds the
 * value on a stack, checks what follows the value and then repairs its strings in place. Parse
 * adds the check that just white space is left. The scalar field readers share ReadInto: Member
 * finds the value, a conversion checks its kind, and the target is assigned once that has
 * succeeded. The list and map readers gather into a local container first, so a failed read leaves
 * their target as it was.
 */
#include "pkg/json/reader.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>

#include "pkg/io/io.h"
#include "pkg/json/utf8.h"
#include "pkg/strfmt/strfmt.h"

namespace json {
namespace {

// The four white space characters of the JSON grammar. Vertical tab, form feed and Unicode spaces
// do not count, so they are errors around a value.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Comments and trailing commas stay off, as in Boost's defaults, so "[1,]" is a syntax error. The
// depth limit also bounds RepairStrings, which recurses once per nesting level.
boost::json::parse_options Options() {
  boost::json::parse_options opt;
  // Nesting as deep as other decoders of the service's inputs allow.
  opt.max_depth = 10000;
  // Invalid UTF-8 inside strings is accepted and replaced below, as the
  // service's clients' decoders do.
  opt.allow_invalid_utf8 = true;
  return opt;
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string Repair(std::string_view s) {
  std::string out;
  // A replacement turns one byte into three, so the 8 spare bytes cover four bad bytes before the
  // string has to grow again.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = detail::DecodeRune(s, i, &cp);
    // A length of 0 marks a byte that starts no valid sequence. Stepping on by a single byte
    // judges the next one afresh: a cut-off E2 82 before "z" gives two U+FFFD, then "z".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Walks the value depth first and changes it in place. Strings that are already valid are left
// untouched, so the usual input costs a check and no copy.
void RepairStrings(boost::json::value& v) {
  if (v.is_string()) {
    auto& s = v.get_string();
    if (!detail::ValidUTF8(s)) s = Repair(s);
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) RepairStrings(e);
  } else if (v.is_object()) {
    auto& obj = v.get_object();
    bool bad_key = false;
    for (auto& kv : obj) {
      RepairStrings(kv.value());
      if (!detail::ValidUTF8(kv.key())) bad_key = true;
    }
    // Keys of a Boost object cannot be edited in place, so one bad key means building the object
    // again. The values were repaired in the loop above and are just moved.
    if (bad_key) {
      // The new object uses the same storage as the old one, which lets the assignment below take
      // over its memory instead of copying the members.
      boost::json::object fixed(obj.storage());
      // Two keys can become equal by repair: "k\xfe" and "k\xff" both turn into "k" plus U+FFFD.
      // Assigning through operator[] then keeps the later value, as for a name repeated in the
      // text.
      for (auto& kv : obj) fixed[Repair(kv.key())] = std::move(kv.value());
      obj = std::move(fixed);
    }
  }
}

// The offset counts from the start of the caller's text, so ParseAt adds the skipped white space
// back before calling.
errors::Error SyntaxError(const boost::system::error_code& ec, std::size_t offset) {
  return strfmt::Errorf("json: %s at offset %d", ec.message(), offset);
}

// Builds values as Boost's own parser does, except that fractional numbers
// are converted from their text by std::from_chars: Boost's conversion can
// miss the nearest double by one step, and a number read and written back
// must come out as it went in.
struct Handler {
  // basic_parser requires these four constants from its handler. The largest size_t means that the
  // handler sets no limit of its own.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // Finished values wait here until their container closes. After a complete document exactly one
  // value is left, which ParseAt takes with release().
  boost::json::value_stack st;
  // Text of the number being read, gathered when the parser delivers it in pieces. It must be
  // empty between numbers, so each callback that ends a number clears it.
  std::string number;

  using ec_t = boost::system::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) {
    // Replaces the top n keys and values of the stack by one object. Where a name is repeated, the
    // last value counts.
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    // Pieces of a key or string collect on the stack; the closing push_key or push_string joins
    // them with its own last piece.
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, ec_t&) {
    // The parser has already computed i, so the gathered text is dropped unused. Left in place, it
    // would be put in front of the digits of the next fractional number.
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, ec_t&) {
    // s is just the last piece of the number. A top-level 1.5 at the end of the text is completed
    // by ParseAt's second write, so its digits may have come earlier through on_number_part.
    // Integers too large for 64 bits end here as well.
    number.append(s.data(), s.size());
    double exact = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range keeps Boost's value (infinite or zero).
    if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

errors::Result<boost::json::value> ParseAt(std::string_view text, std::size_t* end) {
  // Building values allocates and may throw, for example std::bad_alloc. The handlers at the end
  // turn that into an ordinary error for the caller.
  try {
    std::size_t start = 0;
    while (start < text.size() && IsSpace(text[start])) ++start;
    if (start == text.size()) return errors::Fail(io::ErrEOF);
    boost::json::basic_parser<Handler> p(Options());
    // A value_stack has to be reset before values are pushed. With no argument the values use the
    // default memory resource.
    p.handler().st.reset();
    boost::system::error_code ec;
    // Passing true says that more text may follow, so a value cut short suspends the parser
    // instead of setting ec. That keeps bad syntax, reported through ec, apart from missing text,
    // seen through done(). Text after a complete value is not consumed, and n tells how far the
    // parser came.
    const std::size_t n = p.write_some(true, text.data() + start, text.size() - start, ec);
    if (ec) return errors::Fail(SyntaxError(ec, start + n));
    if (!p.done()) {
      // Only a number can still be completed by the end of the text.
      p.write_some(false, nullptr, 0, ec);
      // "12" completes here, while "tru", "[1," and "1e" cannot and count as cut short.
      if (ec || !p.done()) return errors::Fail(io::ErrUnexpectedEOF);
    }
    boost::json::value v = p.handler().st.release();
    // The parser also eats the white space after the value.
    std::size_t stop = start + n;
    while (stop > start && IsSpace(text[stop - 1])) --stop;
    // A number, string or literal must be followed by white space or the end
    // of the text, as in a stream decoder; "123abc" is no number.
    if (!v.is_object() && !v.is_array() && stop < text.size() && !IsSpace(text[stop]))
      return errors::Fail(strfmt::Errorf("json: invalid character after top-level value at offset %d", stop));
    // Repair comes after parsing, so the offsets above refer to the original bytes and not to the
    // longer repaired strings.
    RepairStrings(v);
    // Written on success alone; after a failure the caller's variable keeps its old value.
    if (end) *end = stop;
    return v;
  } catch (const std::exception& e) {
    return errors::Fail(strfmt::Errorf("json: %s", e.what()));
  } catch (...) {
    return errors::Fail(errors::New("json: parse failed"));
  }
}

// Decodes one code point at i, moves i past it and returns its folded form. i must be below
// s.size(). It moves by at least one byte, which guarantees that EqualFold's loop ends. An invalid
// byte counts as U+FFFD, so a raw bad byte in a name matches a key that was repaired.
char32_t FoldAt(std::string_view s, std::size_t& i) {
  char32_t cp;
  std::size_t n = detail::DecodeRune(s, i, &cp);
  if (n == 0) {
    cp = 0xFFFD;
    n = 1;
  }
  i += n;
  // ASCII is folded without calling ICU. The results agree: "K" gives "k" here, and KELVIN SIGN
  // gives the same "k" below.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

}  // namespace

errors::Result<boost::json::value> ParseFirst(std::string_view text, std::size_t* end) {
  return ParseAt(text, end);
}

errors::Result<boost::json::value> Parse(std::string_view text) {
  std::size_t end = 0;
  auto v = ParseAt(text, &end);
  // Two checks remain for "{} x": ParseAt leaves end at 2, the loop moves it to 3, and the "x"
  // found there is reported at offset 3.
  if (!v) return v;
  while (end < text.size() && IsSpace(text[end])) ++end;
  if (end != text.size())
    return errors::Fail(strfmt::Errorf("json: unexpected data after top-level value at offset %d", end));
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each string has its own index because equal code points may differ in length: KELVIN SIGN
  // takes three bytes and "k" one. Comparing sizes up front would therefore be wrong.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldAt(a, i) != FoldAt(b, j)) return false;
  }
  // Both must be used up, or "fro" would equal "from".
  return i == a.size() && j == b.size();
}

// The exact lookup must come first, since the scan below returns the first folded match in member
// order. The result points into obj and holds as long as obj is neither changed nor destroyed.
const boost::json::value* Member(const boost::json::object& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (EqualFold(kv.key(), name)) return &kv.value();
  return nullptr;
}

// Three kinds share the name "number", so an error for 1.5 read as an integer says "number" and
// leaves the reason to the expected type.
std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      break;
  }
  return "null";
}

errors::Error TypeError(const boost::json::value& v, std::string_view field, std::string_view type) {
  return strfmt::Errorf("json: cannot unmarshal %s into field %q of type %s", KindName(v), field, type);
}

errors::Result<const boost::json::object*> AsObject(const boost::json::value& v) {
  // Static, so that the pointer returned for null stays valid after the call. In the other case
  // the pointer leads into v, which must outlive it.
  static const boost::json::object kEmpty;
  if (v.is_null()) return &kEmpty;
  if (!v.is_object())
    return errors::Fail(strfmt::Errorf("json: cannot unmarshal %s into value of type object", KindName(v)));
  return &v.get_object();
}

errors::Result<boost::json::object> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (!v) return errors::Fail(v.error());
  auto obj = AsObject(*v);
  if (!obj) return errors::Fail(obj.error());
  // AsObject accepted null, but v itself holds no object that could be moved out, so an empty one
  // is made here.
  if (v->is_null()) return boost::json::object();
  return std::move(v->get_object());
}

errors::Result<std::string> ToString(const boost::json::value& v, std::string_view field) {
  if (!v.is_string()) return errors::Fail(TypeError(v, field, "string"));
  return std::string(v.get_string());
}

errors::Result<bool> ToBool(const boost::json::value& v, std::string_view field) {
  if (!v.is_bool()) return errors::Fail(TypeError(v, field, "bool"));
  return v.get_bool();
}

// A number written with a fraction or an exponent, or too large for 64 bits,
// arrives as a double and is no integer here.
errors::Result<std::int64_t> ToInt64(const boost::json::value& v, std::string_view field) {
  // The parser delivers an integer as int64 whenever it fits. A uint64 from it is thus above
  // 9223372036854775807 and falls through to the error.
  if (v.is_int64()) return v.get_int64();
  return errors::Fail(TypeError(v, field, "int64"));
}

errors::Result<std::uint64_t> ToUint64(const boost::json::value& v, std::string_view field) {
  // Small positive numbers arrive as int64 and large ones as uint64, so both kinds are needed: 5
  // passes by the second line, 18446744073709551615 by the first, and -1 by neither.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return errors::Fail(TypeError(v, field, "uint64"));
}

errors::Result<double> ToDouble(const boost::json::value& v, std::string_view field) {
  // A number too large for a double is refused rather than read as infinity.
  if (v.is_double() && std::isfinite(v.get_double())) return v.get_double();
  // Integers beyond 2^53 are rounded to a double: 9007199254740993 becomes 9007199254740992.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return errors::Fail(TypeError(v, field, "float64"));
}

errors::Result<Time> ToTime(const boost::json::value& v, std::string_view field) {
  if (!v.is_string()) return errors::Fail(TypeError(v, field, "time"));
  auto t = ParseRFC3339(v.get_string());
  // The %w verb wraps the cause, so errors::Is still finds it behind the field name.
  if (!t) return errors::Fail(strfmt::Errorf("json: field %q: %w", field, t.error()));
  return t;
}

namespace {

// T is the plain type or an optional of it; assigning a value to an optional fills it. The name
// passed to conv is the one asked for, so errors show "from" even where the text says "FROM".
template <class T, class Conv>
errors::Status ReadInto(const boost::json::object& obj, std::string_view name, T& out, Conv conv) {
  const boost::json::value* v = Member(obj, name);
  // An exact member that is null hides a folded one: with {"from":null,"From":"x"} the field
  // "from" stays unchanged.
  if (!v || v->is_null()) return {};
  auto r = conv(*v, name);
  if (!r) return errors::Fail(r.error());
  out = std::move(*r);
  return {};
}

}  // namespace

errors::Status ReadString(const boost::json::object& obj, std::string_view name, std::string& out) {
  return ReadInto(obj, name, out, ToString);
}
errors::Status ReadBool(const boost::json::object& obj, std::string_view name, bool& out) {
  return ReadInto(obj, name, out, ToBool);
}
errors::Status ReadInt64(const boost::json::object& obj, std::string_view name, std::int64_t& out) {
  return ReadInto(obj, name, out, ToInt64);
}
errors::Status ReadUint64(const boost::json::object& obj, std::string_view name, std::uint64_t& out) {
  return ReadInto(obj, name, out, ToUint64);
}
errors::Status ReadDouble(const boost::json::object& obj, std::string_view name, double& out) {
  return ReadInto(obj, name, out, ToDouble);
}
errors::Status ReadTime(const boost::json::object& obj, std::string_view name, Time& out) {
  return ReadInto(obj, name, out, ToTime);
}

// null does not reset an optional that already holds a value, so absence can be told just when the
// caller passes an empty one.
errors::Status ReadString(const boost::json::object& obj, std::string_view name, std::optional<std::string>& out) {
  return ReadInto(obj, name, out, ToString);
}
errors::Status ReadBool(const boost::json::object& obj, std::string_view name, std::optional<bool>& out) {
  return ReadInto(obj, name, out, ToBool);
}
errors::Status ReadInt64(const boost::json::object& obj, std::string_view name, std::optional<std::int64_t>& out) {
  return ReadInto(obj, name, out, ToInt64);
}
errors::Status ReadUint64(const boost::json::object& obj, std::string_view name, std::optional<std::uint64_t>& out) {
  return ReadInto(obj, name, out, ToUint64);
}
errors::Status ReadDouble(const boost::json::object& obj, std::string_view name, std::optional<double>& out) {
  return ReadInto(obj, name, out, ToDouble);
}
errors::Status ReadTime(const boost::json::object& obj, std::string_view name, std::optional<Time>& out) {
  return ReadInto(obj, name, out, ToTime);
}

errors::Status ReadStringList(const boost::json::object& obj, std::string_view name, std::vector<std::string>& out) {
  const boost::json::value* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return errors::Fail(TypeError(*v, name, "[]string"));
  std::vector<std::string> items;
  items.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    // Elements get no null exemption: ["a",null] fails, with the list's own name as the field. An
    // empty array succeeds and clears out.
    auto s = ToString(e, name);
    if (!s) return errors::Fail(s.error());
    items.push_back(std::move(*s));
  }
  out = std::move(items);
  return {};
}

errors::Status ReadStringMap(const boost::json::object& obj, std::string_view name,
                             std::map<std::string, std::string>& out) {
  const boost::json::value* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return errors::Fail(TypeError(*v, name, "map[string]string"));
  std::map<std::string, std::string> items;
  for (const auto& kv : v->get_object()) {
    // A null value fails here too, unlike a null member. Keys are taken exactly as they stand,
    // without case folding.
    auto s = ToString(kv.value(), name);
    if (!s) return errors::Fail(s.error());
    items[std::string(kv.key())] = std::move(*s);
  }
  // Nothing is added unless the whole map reads.
  for (auto& [k, val] : items) out[k] = std::move(val);
  return {};
}

errors::Status RejectUnknown(const boost::json::object& obj, std::initializer_list<std::string_view> known) {
  for (const auto& kv : obj) {
    bool found = false;
    for (std::string_view k : known) {
      // The plain comparison settles the usual case before the slower folding. Two spellings of
      // one known name, such as "auths" and "AUTHS", both pass.
      if (kv.key() == k || EqualFold(kv.key(), k)) {
        found = true;
        break;
      }
    }
    if (!found) return errors::Fail(strfmt::Errorf("json: unknown field %q", std::string_view(kv.key())));
  }
  return {};
}

}  // namespace json
