#pragma once
// HTTP header fields: names compared without regard to letter case, values
// kept in the order they were added.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Header {
 public:
  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Empty() const { return fields_.empty(); }
  // Every field in insertion order, names as first added.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);
// s with ASCII letters in lower case (schemes, host names, methods).
std::string AsciiLower(std::string_view s);

}  // namespace http
