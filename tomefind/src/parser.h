// The command line: parseArgs turns the argument vector into a SearchConfig
// and prints the usage text and every command-line error itself.
#pragma once

#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tomefind/src/types.h"

namespace tomefind {

inline constexpr std::string_view HELP_TEXT =
    "Usage: tomefind [OPTIONS] <keyword>\n"
    "Find man pages containing a keyword.\n"
    "\n"
    "OPTIONS:\n"
    "  -h, --help           Show this help message\n"
    "  -v, --verbose        Show timing and extra details\n"
    "      --paths          Show file paths (slower)\n"
    "  -s, --section NUM    Only show results from section NUM (1-9)\n"
    "                       Can be specified multiple times\n"
    "\n"
    "EXAMPLES:\n"
    "  tomefind sleep                    # find all man pages mentioning \"sleep\"\n"
    "  tomefind -s 1 sleep               # find only commands (section 1) mentioning \"sleep\"\n"
    "  tomefind -s 1 -s 3 sleep          # find in sections 1 and 3\n"
    "  tomefind -v --paths ssl           # detailed search with paths and timing\n"
    "  tomefind --section 3 printf       # find only library functions (section 3)\n";

static_assert(HELP_TEXT.size() == 741);

// The parsed command line. `keyword` and the section values refer into the
// caller's copy of the arguments; the section list is allocated from the
// allocator given to parseArgs.
struct SearchConfig {
  std::string_view keyword;
  std::optional<std::pmr::vector<std::string_view>> sections;
  bool show_paths = false;
  bool verbose = false;
};

// `args` is the whole argument vector, the program name first.
Result<SearchConfig> parseArgs(std::pmr::memory_resource& alloc,
                               std::span<const std::string_view> args);

}  // namespace tomefind
