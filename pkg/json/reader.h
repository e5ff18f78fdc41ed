#pragma once
// The service's JSON input, over Boost.JSON's parser. Nothing here throws:
// every failure is an errors::Error.
//
// Field readers follow the lenient rules of the service's request bodies and
// files: a member is found by its exact name, or else by a name that equals
// it under Unicode simple case folding ("FROM", "From" and "from" all match
// the field "from"); absent or null members leave the target unchanged; a
// member of the wrong JSON type is an error that names the field and the
// expected type but never the value (bodies may carry credentials).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pkg/errors/error.h"
#include "pkg/json/time.h"

namespace json {

// The first JSON value of text, as a stream decoder reads one value: leading
// white space is skipped and whatever follows the value is left alone; when
// end is given it receives the offset just past the value. Empty or blank
// text fails with io::ErrEOF, a value cut short with io::ErrUnexpectedEOF.
// A number, string or literal must be followed by white space or the end
// ("123abc" fails); an object or array may be followed by anything. Bytes
// inside strings that are not UTF-8 read as U+FFFD, one per byte.
errors::Result<boost::json::value> ParseFirst(std::string_view text, std::size_t* end = nullptr);

// The whole text as one value; anything but white space after it is an
// error. Empty text and a value cut short fail as in ParseFirst.
errors::Result<boost::json::value> Parse(std::string_view text);

// The member named name: the exact name first, then the first member whose
// name equals it under simple case folding. nullptr when there is none.
const boost::json::value* Member(const boost::json::object& obj, std::string_view name);

// True when a and b are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// The JSON kind of v as error messages name it: "string", "number", "bool",
// "array", "object" or "null".
std::string_view KindName(const boost::json::value& v);

// The object inside v; null counts as an empty object (nothing to read).
// Another kind fails with "json: cannot unmarshal <kind> into value of type
// object".
errors::Result<const boost::json::object*> AsObject(const boost::json::value& v);

// The whole text as an object: Parse, then AsObject (null is an empty
// object), failing with their errors unchanged.
errors::Result<boost::json::object> ParseObject(std::string_view text);

// Typed field readers. Absent or null: out unchanged, OK.
errors::Status ReadString(const boost::json::object& obj, std::string_view name, std::string& out);
errors::Status ReadBool(const boost::json::object& obj, std::string_view name, bool& out);
// Integers accept only integer numbers (no fraction, no exponent) in range.
errors::Status ReadInt64(const boost::json::object& obj, std::string_view name, std::int64_t& out);
errors::Status ReadUint64(const boost::json::object& obj, std::string_view name, std::uint64_t& out);
// Any number; one beyond the range of a double is an error.
errors::Status ReadDouble(const boost::json::object& obj, std::string_view name, double& out);
// A JSON string in RFC 3339 form.
errors::Status ReadTime(const boost::json::object& obj, std::string_view name, Time& out);
// An array of strings; replaces out.
errors::Status ReadStringList(const boost::json::object& obj, std::string_view name,
                              std::vector<std::string>& out);
// An object of strings; its members are added to out (a later equal key
// replaces an earlier one).
errors::Status ReadStringMap(const boost::json::object& obj, std::string_view name,
                             std::map<std::string, std::string>& out);

// Variants where absent must be told from zero: absent or null leaves out
// unchanged (normally empty), a value sets it.
errors::Status ReadString(const boost::json::object& obj, std::string_view name, std::optional<std::string>& out);
errors::Status ReadBool(const boost::json::object& obj, std::string_view name, std::optional<bool>& out);
errors::Status ReadInt64(const boost::json::object& obj, std::string_view name, std::optional<std::int64_t>& out);
errors::Status ReadUint64(const boost::json::object& obj, std::string_view name, std::optional<std::uint64_t>& out);
errors::Status ReadDouble(const boost::json::object& obj, std::string_view name, std::optional<double>& out);
errors::Status ReadTime(const boost::json::object& obj, std::string_view name, std::optional<Time>& out);

// Value-level conversions for elements of arrays and maps; field names the
// element in the error ("json: cannot unmarshal string into field \"n\" of
// type int64").
errors::Result<std::string> ToString(const boost::json::value& v, std::string_view field);
errors::Result<bool> ToBool(const boost::json::value& v, std::string_view field);
errors::Result<std::int64_t> ToInt64(const boost::json::value& v, std::string_view field);
errors::Result<std::uint64_t> ToUint64(const boost::json::value& v, std::string_view field);
errors::Result<double> ToDouble(const boost::json::value& v, std::string_view field);
errors::Result<Time> ToTime(const boost::json::value& v, std::string_view field);

// "json: cannot unmarshal <kind> into field \"<field>\" of type <type>".
errors::Error TypeError(const boost::json::value& v, std::string_view field, std::string_view type);

// Strict records: fails with "json: unknown field \"x\"" for the first member
// that matches none of known, neither exactly nor under case folding (so
// "FROM" is known when "from" is).
errors::Status RejectUnknown(const boost::json::object& obj, std::initializer_list<std::string_view> known);

}  // namespace json
