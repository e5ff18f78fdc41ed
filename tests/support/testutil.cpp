/*
 * Gives tests scratch directories, whole-file access, shell commands and temporary environment
 * changes. Script goes through Write, and Write through WriteFile, so parent directories are made
 * on the way; Sha256File quotes its path with ShQuote and reads the command's output through ShOut
 * and ShRun. A failed mkdtemp or file write aborts the process, while failed commands and reads
 * come back as values the caller can compare.
 */
#include "tests/support/testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvtest.XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy of
  // the template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Takes the removal error, since an exception leaving a destructor would end the process.
  std::error_code ec;
  // Tests make read-only directories now and then; give write access back first.
  Sh("chmod -R u+rwX " + ShQuote(path_) + " 2>/dev/null");
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, std::string_view content, mode_t mode) const {
  std::string p = *this / rel;
  WriteFile(p, content);
  ::chmod(p.c_str(), mode);
  return p;
}

std::string TempDir::Script(const std::string& rel, std::string_view body, mode_t mode) const {
  return Write(rel, "#!/bin/sh\n" + std::string(body), mode);
}

void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) std::abort();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

int Sh(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

ShResult ShRun(const std::string& command) {
  ShResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int rc = pclose(p);
  if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
  return r;
}

std::string ShOut(const std::string& command) { return ShRun(command).out; }

std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot stand inside single quotes, so it closes the string, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Sha256File(const std::string& path) {
  std::string out = ShOut("sha256sum " + ShQuote(path) + " 2>/dev/null");
  return out.size() < 64 ? "" : out.substr(0, 64);
}

// Only the pointer to the name is kept, so the caller's string must outlive the object.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_, old_->c_str(), 1);
  else ::unsetenv(name_);
}

}  // namespace testutil
