/*
 * Decides which environment the process runs in and keeps the answer. Get collects three inputs,
 * the executable's path, the start directory and ORVANE_ENVIRONMENT, and hands them to detect.
 * That function applies the rules without touching the system, so they can be tested with made-up
 * inputs.
 */
#include "pkg/environment/environment.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace environment {

namespace {

// The working directory at start-up, before anything can change it.
std::optional<std::string> StartDir() {
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
  }();
  return dir;
}
// Calling StartDir from a global's initialiser fills its static at start-up; left to the first
// Get, a chdir made before that would be recorded instead.
[[maybe_unused]] const bool kStartDirTaken = (StartDir(), true);

std::optional<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path silently, so a result that fills the buffer may be incomplete and
  // counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  // A binary replaced on disk while running still has its name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

bool isVornikBackend(const std::optional<std::string>& exe_path, const std::optional<std::string>& start_dir) {
  if (!exe_path || exe_path->empty()) return false;
  std::filesystem::path p(*exe_path);
  if (p.is_relative()) {
    if (!start_dir || start_dir->empty()) return false;
    std::string_view rel(*exe_path);
    if (rel.starts_with("./")) rel.remove_prefix(2);
    p = std::filesystem::path(*start_dir) / std::filesystem::path(rel);
  }
  // With start_dir /srv/start, bin/../com.vornik.backend becomes /srv/start/com.vornik.backend, so
  // the last element is the name to compare.
  p = p.lexically_normal();
  // A trailing separator leaves an empty last element; the one before counts.
  if (!p.has_filename()) p = p.parent_path();
  return p.filename() == "com.vornik.backend";
}

}  // namespace

namespace detail {

Environment detect(const std::optional<std::string>& exe_path, const std::optional<std::string>& start_dir,
                   std::string_view env) {
  if (isVornikBackend(exe_path, start_dir)) return EnvironmentDesktop;
  if (env == "tarvo") return EnvironmentTarvo;
  if (env == "cloud") return EnvironmentCloud;
  return EnvironmentUnknown;
}

}  // namespace detail

Environment Get() {
  static std::once_flag once;
  static Environment kind = EnvironmentUnknown;
  std::call_once(once, [] {
    const char* env = std::getenv("ORVANE_ENVIRONMENT");
    kind = detail::detect(ExecutablePath(), StartDir(), env ? env : "");
  });
  return kind;
}

}  // namespace environment
