#pragma once
// Helpers for the distribution packages' tests: scratch directories, whole
// files and shell commands (GNU tar, sha256sum) run on them.

#include <string>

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

 private:
  std::string path_;
};

// Creates parent directories as needed; aborts the test binary on failure.
void WriteFile(const std::string& path, const std::string& data);
// The whole file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Runs a /bin/sh command; returns its exit status (-1 when it did not exit).
int Sh(const std::string& command);
// Runs a /bin/sh command and returns its standard output.
std::string ShOut(const std::string& command);
// The argument in single quotes for /bin/sh.
std::string ShQuote(const std::string& s);

}  // namespace testutil
