#pragma once
// How much disk the regular files under a directory take.

#include <cstdint>
#include <string>

#include "pkg/errors/error.h"

namespace diskusage {

// The total size in bytes of the regular files in the tree under path (path
// itself when it is a regular file). Symbolic links are not followed and,
// like directories, pipes, sockets and devices, count 0. A file with several
// hard links in the tree counts once: bundles hard-link the store's blobs, so
// counting per link would report twice the real use. The first entry that
// cannot be read (the root missing, a directory unreadable) ends the walk
// with its error.
errors::Result<std::int64_t> Size(const std::string& path);

}  // namespace diskusage
