/*
 * Turns the arguments into a SearchConfig in one pass from left to right, stopping at the first
 * help request or error after printing its text. The inner parse may throw while the section list
 * grows; parseArgs catches that and returns OutOfMemory, so callers see a Result either way.
 */
#include "tomefind/src/parser.h"

#include <new>

namespace tomefind {

namespace {

Result<SearchConfig> parse(std::pmr::memory_resource& alloc,
                           std::span<const std::string_view> args) {
  if (args.size() < 2) {
    lockedPrint({HELP_TEXT});
    return std::unexpected(Error::NoKeyword);
  }

  SearchConfig config;
  std::pmr::vector<std::string_view> sections(&alloc);

  // Order decides the outcome: `-x -h` is an invalid option, while `-h -x` is a help request.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      lockedPrint({HELP_TEXT});
      return std::unexpected(Error::HelpRequested);
    }
    if (arg == "--paths") {
      config.show_paths = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      config.verbose = true;
      continue;
    }
    if (arg == "-s" || arg == "--section") {
      if (i + 1 >= args.size()) {
        lockedPrint({"[X] Option ", arg, " requires a section number (1-9)\n"});
        return std::unexpected(Error::InvalidOption);
      }
      // The next argument is taken whatever it looks like, so `-s -v` makes "-v" the value, which
      // the digit check rejects.
      std::string_view value = args[++i];
      if (value.empty() || value.size() > 4) {
        lockedPrint({"[X] Invalid section '", value,
                     "'. Use 1-9 or subsections like 3ssl\n"});
        return std::unexpected(Error::InvalidSection);
      }
      // Looks at the first character alone, so "3ssl" and "1abc" pass. The empty check above must
      // come first, since front() needs a character.
      if (value.front() < '1' || value.front() > '9') {
        lockedPrint({"[X] Invalid section '", value, "'. Section must be 1-9\n"});
        return std::unexpected(Error::InvalidSection);
      }
      sections.push_back(value);
      continue;
    }
    if (arg.starts_with('-')) {
      lockedPrint({"[X] Unknown option: ", arg,
                   "\nUse -h or --help for usage information\n"});
      return std::unexpected(Error::InvalidOption);
    }
    // An empty argument does not count as a keyword here: "" followed by "sleep" is accepted, but
    // "sleep" followed by "" is an error.
    if (!config.keyword.empty()) {
      lockedPrint({"[X] Multiple keywords not supported\n"});
      return std::unexpected(Error::MultipleKeywords);
    }
    config.keyword = arg;
  }

  if (config.keyword.empty()) {
    lockedPrint({"[X] No keyword provided\n", HELP_TEXT});
    return std::unexpected(Error::NoKeyword);
  }

  // Without -s the optional stays unset, which the search takes as its default sections.
  if (!sections.empty()) {
    sections.shrink_to_fit();
    config.sections.emplace(std::move(sections));
  }
  return config;
}

}  // namespace

Result<SearchConfig> parseArgs(std::pmr::memory_resource& alloc,
                               std::span<const std::string_view> args) {
  try {
    return parse(alloc, args);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace tomefind
