#include "pkg/diskusage/diskusage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "pkg/io/io.h"

namespace diskusage {
namespace {

// Lexically sorted names of a directory's entries, "." and ".." left out.
errors::Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Fail(io::FromErrno("open " + dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return errors::Fail(io::FromErrno("readdirent " + dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

errors::Result<std::int64_t> Size(const std::string& path) {
  std::int64_t total = 0;
  // Files with more than one link, by device and inode, so each counts once.
  std::set<std::pair<dev_t, ino_t>> linked;
  // Depth first, each directory's entries in lexical order: the stack holds
  // them in reverse.
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return errors::Fail(io::FromErrno("lstat " + current, errno));
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1 && !linked.emplace(st.st_dev, st.st_ino).second) continue;
      total += static_cast<std::int64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      auto names = ReadNames(current);
      if (!names) return errors::Fail(names.error());
      for (auto it = names->rbegin(); it != names->rend(); ++it) pending.push_back(Join(current, *it));
    }
  }
  return total;
}

}  // namespace diskusage
