#include "pkg/json/reader.h"

#include <unicode/uchar.h>

#include <exception>
#include <limits>

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include "pkg/io/io.h"
#include "pkg/json/utf8.h"
#include "pkg/strfmt/strfmt.h"

namespace json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = detail::DecodeRune(s, i, &cp);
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
    if (bad_key) {
      boost::json::object fixed(obj.storage());
      for (auto& kv : obj) fixed[Repair(kv.key())] = std::move(kv.value());
      obj = std::move(fixed);
    }
  }
}

errors::Error SyntaxError(const boost::system::error_code& ec, std::size_t offset) {
  return strfmt::Errorf("json: %s at offset %d", ec.message(), offset);
}

errors::Result<boost::json::value> ParseAt(std::string_view text, std::size_t* end) {
  try {
    std::size_t start = 0;
    while (start < text.size() && IsSpace(text[start])) ++start;
    if (start == text.size()) return errors::Fail(io::ErrEOF);
    boost::json::stream_parser p({}, Options());
    boost::system::error_code ec;
    const std::size_t n = p.write_some(text.data() + start, text.size() - start, ec);
    if (ec) return errors::Fail(SyntaxError(ec, start + n));
    if (!p.done()) {
      // Only a number can still be completed by the end of the text.
      p.finish(ec);
      if (ec || !p.done()) return errors::Fail(io::ErrUnexpectedEOF);
    }
    boost::json::value v = p.release();
    // The parser also eats the white space after the value.
    std::size_t stop = start + n;
    while (stop > start && IsSpace(text[stop - 1])) --stop;
    // A number, string or literal must be followed by white space or the end
    // of the text, as in a stream decoder; "123abc" is no number.
    if (!v.is_object() && !v.is_array() && stop < text.size() && !IsSpace(text[stop]))
      return errors::Fail(strfmt::Errorf("json: invalid character after top-level value at offset %d", stop));
    RepairStrings(v);
    if (end) *end = stop;
    return v;
  } catch (const std::exception& e) {
    return errors::Fail(strfmt::Errorf("json: %s", e.what()));
  } catch (...) {
    return errors::Fail(errors::New("json: parse failed"));
  }
}

char32_t FoldAt(std::string_view s, std::size_t& i) {
  char32_t cp;
  std::size_t n = detail::DecodeRune(s, i, &cp);
  if (n == 0) {
    cp = 0xFFFD;
    n = 1;
  }
  i += n;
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
  if (!v) return v;
  while (end < text.size() && IsSpace(text[end])) ++end;
  if (end != text.size())
    return errors::Fail(strfmt::Errorf("json: unexpected data after top-level value at offset %d", end));
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldAt(a, i) != FoldAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

const boost::json::value* Member(const boost::json::object& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (EqualFold(kv.key(), name)) return &kv.value();
  return nullptr;
}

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
  static const boost::json::object kEmpty;
  if (v.is_null()) return &kEmpty;
  if (!v.is_object())
    return errors::Fail(strfmt::Errorf("json: cannot unmarshal %s into value of type object", KindName(v)));
  return &v.get_object();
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
  if (v.is_int64()) return v.get_int64();
  return errors::Fail(TypeError(v, field, "int64"));
}

errors::Result<std::uint64_t> ToUint64(const boost::json::value& v, std::string_view field) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return errors::Fail(TypeError(v, field, "uint64"));
}

errors::Result<double> ToDouble(const boost::json::value& v, std::string_view field) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return errors::Fail(TypeError(v, field, "float64"));
}

errors::Result<Time> ToTime(const boost::json::value& v, std::string_view field) {
  if (!v.is_string()) return errors::Fail(TypeError(v, field, "time"));
  auto t = ParseRFC3339(v.get_string());
  if (!t) return errors::Fail(strfmt::Errorf("json: field %q: %w", field, t.error()));
  return t;
}

namespace {

template <class T, class Conv>
errors::Status ReadInto(const boost::json::object& obj, std::string_view name, T& out, Conv conv) {
  const boost::json::value* v = Member(obj, name);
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
