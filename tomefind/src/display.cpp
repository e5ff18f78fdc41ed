/*
 * Formats the search's start line, result header, entries and timing, and sends them through a
 * Writer passed in by the caller. displaySearchResults prints each match with displayManEntry, and
 * both it and displaySearchStart list sections through writeJoinedSections. TOMEFIND_TRY leaves a
 * function at the first failed write, so the rest of the output is not attempted.
 */
#include "tomefind/src/display.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace tomefind {

namespace {
char stdout_buffer[4096];
Writer stdout_writer(STDOUT_FILENO, stdout_buffer);

// 47 times U+2500 and a newline.
constexpr std::string_view RULE =
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n";
// U+2500 takes three bytes in UTF-8, so 47 of them and the newline make 47 * 3 + 1 = 142.
static_assert(RULE.size() == 142);
}  // namespace

Writer& stdoutWriter() { return stdout_writer; }

Result<> writeJoinedSections(Writer& out, std::span<const std::string_view> sections) {
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) TOMEFIND_TRY(out.write(","));
    TOMEFIND_TRY(out.write(sections[i]));
  }
  return {};
}

std::string_view formatElapsed(double ms, std::span<char> buffer) {
  int n = std::snprintf(buffer.data(), buffer.size(), "%.1f", ms);
  if (n < 0) return {};
  // snprintf returns the length the full text needs even when it was cut, so the min keeps the
  // view before the terminating NUL: 12.34 in a 4-byte buffer needs 4 characters and yields "12.".
  return {buffer.data(), std::min(static_cast<std::size_t>(n), buffer.size() - 1)};
}

Result<> displaySearchStart(Writer& out, const SearchConfig& config) {
  if (!config.verbose) return {};
  TOMEFIND_TRY(out.write({"[=] Searching for '", config.keyword, "' in man pages database"}));
  if (config.sections) {
    TOMEFIND_TRY(out.write(" (section "));
    TOMEFIND_TRY(writeJoinedSections(out, *config.sections));
    TOMEFIND_TRY(out.write(")"));
  }
  TOMEFIND_TRY(out.write("...\n"));
  return out.flush();
}

Result<> displaySearchResults(Writer& out, std::span<const ManEntry> entries,
                              const SearchConfig& config, double elapsed_ms) {
  TOMEFIND_TRY(out.write("[=] Found "));
  TOMEFIND_TRY(out.writeUnsigned(entries.size()));
  TOMEFIND_TRY(out.write({" entries matching '", config.keyword, "'"}));
  if (config.sections) {
    TOMEFIND_TRY(out.write(config.verbose ? " in section(s) " : " in section "));
    TOMEFIND_TRY(writeJoinedSections(out, *config.sections));
  }
  TOMEFIND_TRY(out.write("\n\n"));
  // Entries flush themselves, so this matters when there are none: without verbose mode, the
  // header would stay in the buffer.
  TOMEFIND_TRY(out.flush());

  for (const ManEntry& entry : entries) TOMEFIND_TRY(displayManEntry(out, entry));

  if (config.verbose) {
    // Room for any double in plain notation.
    char elapsed[400];
    // formatElapsed returns a view into elapsed, so the array has to live until this write is
    // done.
    TOMEFIND_TRY(out.write({RULE, "[=] Completed in ", formatElapsed(elapsed_ms, elapsed), "ms\n"}));
    TOMEFIND_TRY(out.flush());
  }
  return {};
}

Result<> displayManEntry(Writer& out, const ManEntry& entry) {
  TOMEFIND_TRY(out.write({entry.getSectionMarker(), " ", entry.name, "(", entry.section,
                          ") - ", entry.description, "\n"}));
  if (entry.path) TOMEFIND_TRY(out.write({"    -> ", *entry.path, "\n"}));
  return out.flush();
}

}  // namespace tomefind
