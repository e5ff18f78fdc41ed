/*
 * Cleans paths as plain text and creates, replaces and removes files and directories through
 * system calls. MkdirAll and Join build on CleanPath; WriteFileAtomic strings together CreateTemp,
 * WriteAll, fsync, close and rename. Failures come back as errors made from errno, which has to be
 * saved before another call can change it.
 */
#include "pkg/distribution/internal/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

#include "pkg/io/io.h"
#include "pkg/strfmt/strfmt.h"

namespace fsutil {

// Keeps a stack of elements and lets ".." pop the last one. For "a/../../b" the first ".." removes
// a, the second finds nothing and is kept, giving "../b"; with a leading "/" the second is
// dropped, giving "/b".
std::string CleanPath(std::string_view name) {
  if (name.empty()) return ".";
  bool rooted = name.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to and including the size handles a trailing "/": the last element is then empty
  // and dropped.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view el = name.substr(i, j - i);
    if (el.empty() || el == ".") {
      // dropped
    } else if (el == "..") {
      // A ".." that was kept must not be popped by the next one, or "../.." would shrink to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Cleaning happens after joining, so ".." in one element can remove an earlier one: {"a", "../b"}
// gives "b".
std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

errors::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(io::FromErrno("mkdir " + path, ENOTDIR));
  }
  std::string clean = CleanPath(path);
  // Recurses until an ancestor exists. The slash > 0 test ends the climb before the root, which
  // would otherwise become an empty path.
  if (size_t slash = clean.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(clean.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Another task may have made it meanwhile.
    if (err == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Fail(io::FromErrno("mkdir " + path, err));
  }
  return {};
}

namespace {

std::string RandomSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The counter differs on each call, so two threads whose generators yield the same number still
  // get different suffixes.
  std::uint64_t v = rng() ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
  return strfmt::Sprintf("%016x", v);
}

errors::Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(io::FromErrno("write " + name, errno));
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// For "models/x.json" the name is "models/.x.json.tmp-" and 16 hex digits. The caller must close
// the descriptor and rename or unlink the file.
errors::Result<std::pair<int, std::string>> CreateTemp(const std::string& path) {
  std::string dir = ".", base = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  for (int attempt = 0;; ++attempt) {
    std::string tmp = (dir.empty() ? std::string() : dir + "/") + "." + base + ".tmp-" + RandomSuffix();
    // O_EXCL refuses a name already taken, and the loop then tries another suffix. Other errors
    // end it at once.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(fd, tmp);
    if (errno != EEXIST || attempt > 100) return errors::Fail(io::FromErrno("open " + tmp, errno));
  }
}

errors::Status WriteFileAtomic(const std::string& path, std::string_view data) {
  auto tmp = CreateTemp(path);
  if (!tmp) return errors::Fail(tmp.error());
  auto [fd, name] = *tmp;
  // The error is built before this runs, so close and unlink cannot disturb the errno in it.
  auto fail = [&, fd = fd, name = name](errors::Error e) {
    ::close(fd);
    ::unlink(name.c_str());
    return errors::Fail(e);
  };
  if (auto st = WriteAll(fd, data, name); !st) return fail(st.error());
  // Must come before the rename, or a crash could leave path naming data that never reached the
  // disk.
  if (::fsync(fd) != 0) return fail(io::FromErrno("sync " + name, errno));
  // After a failed close the descriptor must not be closed again, so this branch unlinks without
  // calling fail.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return errors::Fail(io::FromErrno("close " + name, err));
  }
  if (::rename(name.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return errors::Fail(io::FromErrno("rename " + name + " " + path, err));
  }
  return {};
}

errors::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return errors::Fail(io::FromErrno("remove " + path, ec.value()));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace fsutil
