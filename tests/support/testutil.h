#pragma once
// Helpers for the service's tests: scratch directories, whole files, shell
// commands (GNU tar, curl, sha256sum) run on them, scoped environment
// variables.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file below the directory, creating its parents; returns its path.
  std::string Write(const std::string& rel, std::string_view content, mode_t mode = 0644) const;
  // A /bin/sh script below the directory, executable unless told otherwise.
  std::string Script(const std::string& rel, std::string_view body, mode_t mode = 0755) const;

 private:
  std::string path_;
};

// Creates parent directories as needed; aborts the test binary on failure.
void WriteFile(const std::string& path, std::string_view data);
// The whole file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Runs a /bin/sh command; returns its exit status (-1 when it did not exit).
int Sh(const std::string& command);

struct ShResult {
  int status = -1;  // the exit status, -1 when it did not run or exit
  std::string out;  // its standard output
};
// Runs a /bin/sh command and collects its standard output.
ShResult ShRun(const std::string& command);
// Runs a /bin/sh command and returns its standard output.
std::string ShOut(const std::string& command);
// The argument in single quotes for /bin/sh.
std::string ShQuote(const std::string& s);
// The file's SHA-256 in lower-case hex, by sha256sum (not the code under
// test); "" when it cannot be read.
std::string Sha256File(const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace testutil
