/*
 * Keeps header fields as a flat list of name and value pairs, searched from front to back. Lookup
 * and removal compare names through EqualFold, while adding stores the spelling as given and
 * permits duplicates. AsciiLower applies the same folding to a copy.
 */
#include "pkg/http/header.h"

#include <algorithm>

namespace http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z fold, whatever the locale: 'K' (75) becomes 75 - 65 + 97 = 107, 'k'. Other bytes
    // must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  // A field stored with an empty value gives the same result; Has tells the two apart.
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // Must precede Add, or the new field would be erased too; the replacement therefore lands at the
  // end of the list.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

}  // namespace http
