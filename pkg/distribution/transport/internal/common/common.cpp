/*
 * Reads the header values a resuming download depends on and strips those that would change the
 * meaning of a resumed request. Both range parsers work alike: they trim, check the unit prefix,
 * split at the separators and hand the number texts to one strict integer reader, returning a
 * fixed failure value at the first mismatch. No state is kept between calls.
 */
#include "pkg/distribution/transport/internal/common/common.h"

#include <charconv>
#include <string>

#include "pkg/strfmt/strfmt.h"

namespace common {
namespace {

using http::AsciiLower;
using strfmt::TrimSpace;

// A base-10 signed 64-bit integer with an optional sign and nothing else.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars takes a minus but no plus, so the plus is stripped by hand. A second sign is then
  // refused; otherwise "+-5" would read as -5.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  }
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out, 10);
  // The pointer check refuses trailing text: "1.5" stops at the dot. Overflow shows up in ec.
  return ec == std::errc() && p == end;
}

}  // namespace

bool SupportsRange(const http::Header& h) {
  std::string v = AsciiLower(h.Get("Accept-Ranges"));
  std::string_view rest = v;
  for (;;) {
    size_t comma = rest.find(',');
    // Without a comma, substr(0, npos) is the whole rest, so the last item is tested before the
    // loop gives up.
    if (TrimSpace(rest.substr(0, comma)) == "bytes") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

void ScrubConditionalHeaders(http::Header& h) {
  h.Del("If-None-Match");
  h.Del("If-Modified-Since");
  h.Del("If-Match");
  h.Del("If-Unmodified-Since");
}

bool IsWeakETag(std::string_view etag) {
  etag = TrimSpace(etag);
  return etag.size() >= 2 && (etag[0] == 'W' || etag[0] == 'w') && etag[1] == '/';
}

SingleRange ParseSingleRange(std::string_view value) {
  const SingleRange fail{0, -1, false};
  if (value.empty()) return fail;
  std::string v(TrimSpace(value));
  if (AsciiLower(v).rfind("bytes=", 0) != 0) return fail;
  std::string_view rest = TrimSpace(std::string_view(v).substr(6));
  if (rest.find(',') != std::string_view::npos) return fail;
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return fail;
  std::string_view a = TrimSpace(rest.substr(0, dash));
  std::string_view b = TrimSpace(rest.substr(dash + 1));
  // The first dash splits the text, so "-500" leaves nothing before it and fails here.
  if (a.empty()) return fail;
  int64_t first = 0;
  if (!ParseInt(a, first) || first < 0) return fail;
  if (b.empty()) return {first, -1, true};
  int64_t last = 0;
  if (!ParseInt(b, last) || last < first) return fail;
  return {first, last, true};
}

ContentRange ParseContentRange(std::string_view value) {
  const ContentRange fail{0, -1, -1, false};
  if (value.empty()) return fail;
  std::string v = AsciiLower(TrimSpace(value));
  if (v.rfind("bytes ", 0) != 0) return fail;
  std::string_view rest = TrimSpace(std::string_view(v).substr(6));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail;
  std::string_view range = TrimSpace(rest.substr(0, slash));
  std::string_view size_part = TrimSpace(rest.substr(slash + 1));
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return fail;
  int64_t first = 0, last = 0, size = -1;
  if (!ParseInt(TrimSpace(range.substr(0, dash)), first)) return fail;
  if (!ParseInt(TrimSpace(range.substr(dash + 1)), last)) return fail;
  if (size_part != "*" && !ParseInt(size_part, size)) return fail;
  return {first, last, size, true};
}

}  // namespace common
