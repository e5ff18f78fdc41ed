#pragma once
// Small, pure functions on header texts shared by the download transports.

#include <cstdint>
#include <string_view>

#include "pkg/http/header.h"

namespace common {

// True when the first "Accept-Ranges" value lists "bytes" (any letter case).
bool SupportsRange(const http::Header& h);

// Drops the conditional request headers; a resume carries If-Range instead.
void ScrubConditionalHeaders(http::Header& h);

// True for an entity tag marked weak ("W/" or "w/").
bool IsWeakETag(std::string_view etag);

struct SingleRange {
  int64_t first = 0;
  int64_t last = -1;  // -1: open end
  bool ok = false;
};
// Reads a request Range value naming one range ("bytes=10-", "bytes=10-19");
// suffix ranges and range lists fail with {0, -1, false}.
SingleRange ParseSingleRange(std::string_view value);

struct ContentRange {
  int64_t first = 0;
  int64_t last = -1;
  int64_t size = -1;  // -1: "*"
  bool ok = false;
};
// Reads a Content-Range value ("bytes 0-99/1000", "bytes 0-99/*"); the
// unsatisfied form "bytes */1000" fails with {0, -1, -1, false}. No ordering
// or sign check is made.
ContentRange ParseContentRange(std::string_view value);

}  // namespace common
