// Everything the finder puts on standard output.
#pragma once

#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tomefind/src/parser.h"
#include "tomefind/src/types.h"

namespace tomefind {

// The process's standard-output writer (4096-byte buffer on fd 1).
Writer& stdoutWriter();

// Writes the sections joined by commas, without spaces ("1,3", "3ssl").
// The text is written piece by piece, so any number of sections fits.
Result<> writeJoinedSections(Writer& out, std::span<const std::string_view> sections);

// The elapsed milliseconds with one decimal ("12.3"); no allocation.
std::string_view formatElapsed(double ms, std::span<char> buffer);

// The start line of a verbose run; nothing otherwise.
Result<> displaySearchStart(Writer& out, const SearchConfig& config);

// Header, every entry in order, and in verbose mode the closing lines.
Result<> displaySearchResults(Writer& out, std::span<const ManEntry> entries,
                              const SearchConfig& config, double elapsed_ms);

Result<> displayManEntry(Writer& out, const ManEntry& entry);

}  // namespace tomefind
