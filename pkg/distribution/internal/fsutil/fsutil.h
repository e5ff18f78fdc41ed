#pragma once
// File-system steps shared by the store and the bundles: lexical paths,
// directory creation with a mode, and whole-file replacement that readers
// never see half-written.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "pkg/errors/error.h"

namespace fsutil {

// Lexical cleaning of a slash-separated path: repeated separators merged,
// "." elements dropped, "x/.." pairs removed, ".." above a leading "/"
// dropped; "" becomes ".".
std::string CleanPath(std::string_view path);
// The elements joined with "/" and cleaned; empty elements are left out.
std::string Join(std::initializer_list<std::string_view> elems);

// Creates path and its missing ancestors with mode (before the umask). An
// existing directory is no error; an existing non-directory is.
errors::Status MkdirAll(const std::string& path, mode_t mode);

// Replaces path with data (mode 0666 before the umask for a new file): the
// bytes go to a fresh temporary file in the same directory, are flushed to
// disk and renamed over path, so path holds either the old or the new
// contents whatever happens. The directory must exist.
errors::Status WriteFileAtomic(const std::string& path, std::string_view data);

// A fresh, exclusively created temporary file beside path, for callers that
// stream into it; returns its descriptor and name.
errors::Result<std::pair<int, std::string>> CreateTemp(const std::string& path);

// Removes path with everything below it, never following links; a missing
// path is no error.
errors::Status RemoveAll(const std::string& path);

// True when path exists (a link itself counts).
bool Exists(const std::string& path);

}  // namespace fsutil
