/*
 * Finds the configuration directory and loads the configuration file from it. Environment
 * variables pick the directory, with the user database as the last source for the home directory;
 * Dir() keeps the first answer, and Load falls back on it when the caller names no directory. Load
 * opens the file itself, lets the record read from the descriptor, and wraps failures so that the
 * text tells opening from parsing.
 */
#include "cli/config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "pkg/io/io.h"
#include "pkg/strfmt/strfmt.h"

namespace config {

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no entry matches, so found has to be checked as well.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::string DirFromEnvironment() {
  if (const char* dir = std::getenv("VORNIK_CONFIG"); dir && *dir) return dir;
  std::string home = HomeDir();
  if (home.empty()) return std::string(kConfigDirName);
  return (std::filesystem::path(home) / kConfigDirName).string();
}

std::string Dir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] { dir = DirFromEnvironment(); });
  return dir;
}

errors::Status Load(std::string_view dir, configfile::ConfigFile& cf) {
  std::string d = dir.empty() ? Dir() : std::string(dir);
  std::string path = (std::filesystem::path(d) / kConfigFileName).string();
  // Reset before the file is opened, so nothing cf held earlier survives, whichever way Load
  // returns.
  cf = configfile::ConfigFile{};
  cf.Filename = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return errors::Fail(errors::Wrap(io::FromErrno("open " + path, errno), "loading config file"));
  }
  io::FdReader r(fd);
  auto st = cf.LoadFromReader(r);
  ::close(fd);
  if (!st) return errors::Fail(errors::Wrap(st.error(), strfmt::Sprintf("parsing config file (%s)", path)));
  return {};
}

}  // namespace config
