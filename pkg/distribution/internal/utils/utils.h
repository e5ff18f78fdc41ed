#pragma once
// Text from clients (model references, error texts that quote them) made
// safe for one log line: nothing in it can start a new line, fake a field or
// send terminal control sequences, and it cannot flood the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// Longest sanitised text kept whole; a longer one is cut there and marked.
inline constexpr std::size_t kMaxLogLength = 100;
inline constexpr std::string_view kTruncatedSuffix = "...[truncated]";

// Escapes "\n", "\r", "\t" and "\\"; turns other control characters and
// anything unprintable (besides the ASCII space) into "?"; bytes that are no
// UTF-8 read as U+FFFD. The escaped result is cut after kMaxLogLength bytes
// (possibly inside a character or an escape) and kTruncatedSuffix added.
std::string SanitizeForLog(std::string_view text);

}  // namespace utils
