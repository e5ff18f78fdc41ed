// The search: a direct scan of the manual directories (ManSearcher) and,
// only when that scan fails with an error, the system's `man -k`.
#pragma once

#include <array>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tomefind/src/types.h"

namespace tomefind {

using Sections = std::optional<std::pmr::vector<std::string_view>>;
using EntryList = std::pmr::vector<ManEntry>;

inline constexpr std::array<std::string_view, 6> MAN_DIRS = {
    "/usr/share/man",    "/usr/local/share/man", "/opt/homebrew/share/man",
    "/opt/local/share/man", "/usr/X11R6/man",     "/usr/pkg/man",
};

inline constexpr std::array<std::string_view, 5> EXTENSIONS = {".gz", ".bz2", ".xz", ".lz", ".Z"};

inline constexpr std::array<std::string_view, 13> DEFAULT_SECTIONS = {
    "1", "2", "3", "4", "5", "6", "7", "8", "9", "1m", "3c", "3x", "n",
};

// Fixed limits of the scan.
inline constexpr std::size_t SECTION_PATH_MAX = 512;
inline constexpr std::size_t PAGE_PATH_MAX = 768;
inline constexpr std::size_t DESCRIPTION_READ_MAX = 1024;
inline constexpr std::size_t NAME_FILTER_MAX = 256;

// Longest sanitised line taken from `man -k`.
inline constexpr std::size_t MANK_LINE_MAX = 4095;

// (name, section) of a page file name, both referring into `file_name`;
// nothing when the file name is not a page.
std::optional<std::pair<std::string_view, std::string_view>> parseManFilename(
    std::string_view file_name);

// The one-line description from the page's NAME section, or an empty
// string. Never fails; reads at most the first 1024 bytes once.
std::pmr::string extractDescription(const char* path, std::pmr::memory_resource& alloc);

// True when `name` contains `keyword`, ignoring ASCII case. Names and
// keywords of 256 bytes or more never match.
bool nameMatches(std::string_view name, std::string_view keyword);

// The scan of a list of manual roots.
//
// Pages are matched against the keyword while the section directories are
// listed, so a page that does not match is never copied, and with paths on
// only matching page files are opened for their description; the result is
// the same as filtering the full list afterwards.
class ManSearcher {
 public:
  explicit ManSearcher(std::pmr::memory_resource& alloc,
                       std::span<const std::string_view> roots = MAN_DIRS);

  Result<> searchManPages(std::string_view keyword, const Sections& sections,
                          bool show_paths, bool verbose, Writer& writer);

  // Appends the matching pages of `root`/man`section` to `entries`.
  Result<> scanManSection(std::string_view root, std::string_view section,
                          std::string_view keyword, bool show_paths);

  std::pmr::memory_resource& allocator;
  EntryList entries;

 private:
  std::span<const std::string_view> roots_;
};

// The dispatcher: the direct scan, and the `man -k` fallback when the scan
// fails with an error. `roots` replaces the manual roots (tests).
Result<EntryList> searchManPages(std::string_view keyword, const Sections& sections,
                                 bool show_paths, bool verbose,
                                 std::pmr::memory_resource& alloc, Writer& writer,
                                 std::span<const std::string_view> roots = MAN_DIRS);

Result<EntryList> searchManPagesFast(std::string_view keyword, const Sections& sections,
                                     bool show_paths, bool verbose,
                                     std::pmr::memory_resource& alloc, Writer& writer,
                                     std::span<const std::string_view> roots = MAN_DIRS);

// Runs `man -k keyword` (found through PATH) and turns its output into
// entries; when sections are given only entries of those sections are kept.
Result<EntryList> searchManPagesOriginal(std::string_view keyword, const Sections& sections,
                                         bool show_paths, bool verbose,
                                         std::pmr::memory_resource& alloc, Writer& writer);

// The byte-cleaned copy of one `man -k` line: bytes 32..126 kept, tab to
// space, bytes 128..255 to '?', other bytes dropped, at most 4095 bytes.
Result<std::pmr::string> sanitizeManKLine(std::string_view line,
                                         std::pmr::memory_resource& alloc);

// Appends the entries of one sanitised `man -k` line to `out`.
//
// Accepted forms (the part before the first " - " names the pages, the
// rest is the description, trimmed):
//   "name (sec) - description"                 man-db on Linux
//   "name(sec) - description"                  the BSDs and macOS
//   "name(sec), other(sec) - description"      several names, one entry each
// Each name item must end in "(section)" with a non-empty name and section
// and no blank inside either; a line without " - " or with an item that does
// not fit gives no entry for that item. With `sections` only entries whose
// section equals one of them byte for byte are kept.
Result<> parseManKLine(std::string_view line, const Sections& sections,
                       std::pmr::memory_resource& alloc, EntryList& out);

}  // namespace tomefind
