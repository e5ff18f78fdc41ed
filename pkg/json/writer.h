#pragma once
// The service's JSON output. Every byte the service writes as JSON comes from
// this writer, so files and replies come out identical each time: members in
// the order written, map keys sorted, "<", ">" and "&" escaped, numbers in
// their shortest exact form.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/time.h"

namespace json {

enum class Style {
  Compact,  // no blanks between tokens
  Indent,   // two blanks per level, "key": value, empty {} and [] kept closed
};

// A streaming builder of one JSON value. Commas, colons and indentation are
// the writer's business. A value that JSON cannot carry (NaN, infinities, a
// time outside years 0..9999, malformed Raw text) or a call out of place
// makes the writer fail: Status() reports the first such error, the output
// is dropped and later calls are ignored, so a failed writer never yields
// invalid JSON.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's name; only inside an object, before its value.
  void Key(std::string_view name);

  void String(std::string_view text);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Text that is already JSON (one value); checked, and brought to this
  // writer's style.
  void Raw(std::string_view already_encoded);
  // As a string in FormatRFC3339Nano form.
  void Time(const json::Time& t);

  // The first error, if any.
  errors::Status Status() const;
  // True when exactly one complete top-level value has been written.
  bool Complete() const;

  const std::string& str() const { return out_; }
  std::string Take();

 private:
  struct Level {
    bool object;
    bool empty = true;
    bool have_key = false;
  };
  bool BeforeValue();
  void Fail(errors::Error err);
  void Newline(std::size_t depth);

  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool done_ = false;  // the top-level value is complete
  errors::Error err_;
};

// An object of string members with the keys in sorted (byte) order.
void WriteStringMap(Writer& w, const std::map<std::string, std::string>& m);
void WriteStringMap(Writer& w, const std::unordered_map<std::string, std::string>& m);

// The JSON text of a string, quotes included (as Writer::String writes it).
std::string Quote(std::string_view text);
// The JSON text of a float64, or an error for NaN and infinities.
errors::Result<std::string> FormatDouble(double v);

}  // namespace json
