/*
 * Carries one run from the argument vector to the exit status. runMain copies the arguments,
 * parses them, announces the search, times it and displays the result; processMain surrounds that
 * with the signal handler, the counting allocator, the error writer and the last error line. The
 * parsed configuration holds views into the argument copy, so that copy has to live until the
 * results are displayed. Outcomes meant for the user come back as a status, while other failures
 * travel as an error that processMain prints.
 */
#include "tomefind/src/main.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <new>

#include <unistd.h>

#include "tomefind/src/display.h"
#include "tomefind/src/parser.h"

namespace tomefind {

namespace {

// Writes into a closed pipe then fail with EPIPE instead of killing the
// process. A handler (not SIG_IGN) so that `man` started later gets the
// default disposition back on exec.
void ignoreSignal(int) {}

// `views` points into `strings`, so the strings must stay where they are once the views are taken.
struct ArgumentCopy {
  explicit ArgumentCopy(std::pmr::memory_resource& alloc) : strings(&alloc), views(&alloc) {}
  std::pmr::vector<std::pmr::string> strings;
  std::pmr::vector<std::string_view> views;
};

Result<> copyArguments(std::span<char* const> argv, ArgumentCopy& copy) {
  try {
    copy.strings.reserve(argv.size());
    copy.views.reserve(argv.size());
    for (char* arg : argv) copy.strings.emplace_back(arg);
    // A second loop, run when all strings are in place: a short string can keep its characters
    // inside the object, so moving it would leave its view dangling.
    for (const auto& s : copy.strings) copy.views.emplace_back(s);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace

Result<int> runMain(std::pmr::memory_resource& alloc, std::span<char* const> argv,
                    Writer& err_writer, Writer& out_writer,
                    std::span<const std::string_view> roots) {
  ArgumentCopy args(alloc);
  TOMEFIND_TRY(copyArguments(argv, args));

  auto parsed = parseArgs(alloc, args.views);
  if (!parsed) {
    switch (parsed.error()) {
      case Error::HelpRequested: return 0;
      case Error::InvalidOption:
      case Error::InvalidSection:
      case Error::MultipleKeywords:
      case Error::NoKeyword: return 1;
      default: return std::unexpected(parsed.error());
    }
  }
  const SearchConfig& config = *parsed;

  // Written before the clock starts, so a reader that blocks the output does not lengthen the
  // measured search.
  TOMEFIND_TRY(displaySearchStart(out_writer, config));

  // Monotonic, so that a clock set back cannot give a negative time.
  auto t0 = std::chrono::steady_clock::now();
  auto entries = searchManPages(config.keyword, config.sections, config.show_paths,
                                config.verbose, alloc, err_writer, roots);
  if (!entries) {
    // A failed search ends here as the value 1, not as an error, so processMain adds no line of
    // its own.
    TOMEFIND_TRY(err_writer.write({"[X] Search failed: error.", errorName(entries.error()), "\n"}));
    TOMEFIND_TRY(err_writer.flush());
    return 1;
  }
  auto t1 = std::chrono::steady_clock::now();
  double elapsed_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();

  TOMEFIND_TRY(displaySearchResults(out_writer, *entries, config, elapsed_ms));
  return 0;
}

int processMain(int argc, char** argv) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = ignoreSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);

  CountingResource alloc;
  int status;
  {
    char err_buffer[1024];
    Writer err_writer(STDERR_FILENO, err_buffer);
    auto result = runMain(alloc, std::span<char* const>(argv, static_cast<std::size_t>(argc)),
                          err_writer, stdoutWriter());
    if (result) {
      status = *result;
    } else {
      alloc.teardown(STDERR_FILENO);
      lockedPrint({"error: ", errorName(result.error()), "\n"});
      return 1;
    }
  }
  alloc.teardown(STDERR_FILENO);
  return status;
}

}  // namespace tomefind
