// The run of the finder from the argument vector to the exit status.
#pragma once

#include <memory_resource>
#include <span>
#include <string_view>

#include "tomefind/src/search.h"
#include "tomefind/src/types.h"

namespace tomefind {

// One run: copy the arguments, parse, search, display. The value is the
// exit status (0 for a search and for help; 1 for a command-line error and
// for a failed search); an error is what the process reports as
// "error: NAME" with status 1. Every allocation is released on return.
Result<int> runMain(std::pmr::memory_resource& alloc, std::span<char* const> argv,
                    Writer& err_writer, Writer& out_writer,
                    std::span<const std::string_view> roots = MAN_DIRS);

// The process entry: signal set-up, allocator, error writer, runMain, the
// final error line and the allocator's teardown check.
int processMain(int argc, char** argv);

}  // namespace tomefind
