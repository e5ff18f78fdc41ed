/*
 * Finds man pages whose name contains a keyword, first by listing the section directories under
 * each root and, if that fails, by running man -k and parsing its output. searchManPages chooses
 * between the two ways, and both produce the same kind of entry list. The scan fills the
 * searcher's entries as it goes, reading a page's text just when paths are wanted. An empty list
 * counts as success, so finding nothing in the directories does not start the fallback. Allocation
 * failures are caught inside and come back as OutOfMemory.
 */
#include "tomefind/src/search.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tomefind/src/display.h"

// Passed to execve so that man runs with this process's environment.
extern char** environ;

namespace tomefind {

namespace {

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Setting -1 makes a second reset and the destructor do nothing; closing the old number again
  // could hit a descriptor opened since.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns an open directory stream. The pointer must not be null, so it is tested before this is
// constructed.
class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
  ~DirCloser() { ::closedir(d_); }

 private:
  DIR* d_;
};

std::string_view trim(std::string_view s, std::string_view chars) {
  auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

// Errors that mean a directory is absent or closed to this user. The scan passes over these and
// treats others as failures.
bool ignorableFsError(Error e) {
  return e == Error::AccessDenied || e == Error::FileNotFound || e == Error::NotDir;
}

Result<> writeNoMatch(Writer& writer, std::string_view keyword, const Sections& sections) {
  TOMEFIND_TRY(writer.write({"[X] No matches found for '", keyword, "'"}));
  if (sections) {
    TOMEFIND_TRY(writer.write(" in section "));
    TOMEFIND_TRY(writeJoinedSections(writer, *sections));
  }
  TOMEFIND_TRY(writer.write("\n"));
  return writer.flush();
}

}  // namespace

// Removes at most one known extension, then splits at the last dot: "git.config.5" gives
// "git.config" and "5". Names without a dot, with nothing before or after it, or with a section
// longer than four characters are rejected.
std::optional<std::pair<std::string_view, std::string_view>> parseManFilename(
    std::string_view file_name) {
  std::string_view stem = file_name;
  for (std::string_view ext : EXTENSIONS) {
    if (stem.ends_with(ext)) {
      stem.remove_suffix(ext.size());
      break;
    }
  }
  auto dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) return std::nullopt;
  std::string_view section = stem.substr(dot + 1);
  if (section.size() > 4) return std::nullopt;
  return std::pair{stem.substr(0, dot), section};
}

// Returns the text after "\-" in the page's NAME section. Every failure gives an empty string, so
// a page that cannot be read is still listed, without a description.
std::pmr::string extractDescription(const char* path, std::pmr::memory_resource& alloc) {
  std::pmr::string none(&alloc);
  std::string_view p(path);
  // Compressed pages cannot be read as text; no need to open them.
  if (p.find(".gz") != std::string_view::npos || p.find(".bz2") != std::string_view::npos ||
      p.find(".xz") != std::string_view::npos) {
    return none;
  }

  // The page is read once, up to this size; a NAME section that starts later is not found.
  char buf[DESCRIPTION_READ_MAX];
  ssize_t n;
  {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return none;
    do {
      n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
  }
  if (n <= 0) return none;

  std::string_view text(buf, static_cast<std::size_t>(n));
  bool in_name = false;
  // Walks line by line: ".SH NAME" switches in_name on, and a following "sleep \- pause" yields
  // "pause". Another .SH heading before such a line ends the search.
  while (true) {
    auto nl = text.find('\n');
    std::string_view piece = trim(text.substr(0, nl), " \t\r\n");
    if (piece == ".SH NAME" || piece == ".SH \"NAME\"") {
      in_name = true;
    } else if (in_name) {
      if (piece.starts_with(".SH")) return none;
      auto dash = piece.find("\\-");
      // The line is already trimmed, so this demands real text after the two characters; a line
      // ending in "\-" is passed over.
      if (dash != std::string_view::npos && dash + 2 < piece.size()) {
        try {
          return std::pmr::string(trim(piece.substr(dash + 2), " \t"), &alloc);
        } catch (const std::bad_alloc&) {
          return none;
        }
      }
    }
    // Has to come before the next step: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return none;
}

// Substring test that ignores case for ASCII letters and compares other bytes as they are. The
// copies go into fixed buffers, so a name or keyword of NAME_FILTER_MAX or more bytes counts as no
// match.
bool nameMatches(std::string_view name, std::string_view keyword) {
  if (name.size() >= NAME_FILTER_MAX || keyword.size() >= NAME_FILTER_MAX) return false;
  char lower_name[NAME_FILTER_MAX];
  char lower_keyword[NAME_FILTER_MAX];
  auto lower = [](std::string_view in, char* out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return std::string_view(out, in.size());
  };
  return lower(name, lower_name).find(lower(keyword, lower_keyword)) != std::string_view::npos;
}

ManSearcher::ManSearcher(std::pmr::memory_resource& alloc,
                         std::span<const std::string_view> roots)
    : allocator(alloc), entries(&alloc), roots_(roots) {}

// Entries are appended root by root and, within a root, in the order of the wanted sections. An
// error leaves the entries found so far in place.
Result<> ManSearcher::searchManPages(std::string_view keyword, const Sections& sections,
                                     bool show_paths, bool verbose, Writer& writer) {
  if (verbose) {
    TOMEFIND_TRY(writer.write("[=] Scanning man page directories directly...\n"));
    TOMEFIND_TRY(writer.flush());
  }
  std::span<const std::string_view> wanted =
      sections ? std::span<const std::string_view>(*sections)
               : std::span<const std::string_view>(DEFAULT_SECTIONS);

  for (std::string_view root : roots_) {
    char root_path[PATH_MAX];
    // The view need not end in a null byte, so it is copied; `>=` keeps one byte free for the
    // terminator.
    if (root.size() >= sizeof root_path) return std::unexpected(Error::NameTooLong);
    std::memcpy(root_path, root.data(), root.size());
    root_path[root.size()] = '\0';
    // Opened just to learn whether the root can be used. scanManSection treats a failed opendir as
    // an empty section, so a root error such as a link loop would otherwise go unnoticed.
    int fd = ::open(root_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      Error e = errorFromErrno(errno);
      if (ignorableFsError(e)) continue;
      return std::unexpected(e);
    }
    ::close(fd);

    if (verbose) {
      TOMEFIND_TRY(writer.write({"[=] Scanning ", root, "...\n"}));
      TOMEFIND_TRY(writer.flush());
    }
    for (std::string_view section : wanted) {
      auto r = scanManSection(root, section, keyword, show_paths);
      if (!r && !ignorableFsError(r.error())) return r;
    }
  }
  return {};
}

Result<> ManSearcher::scanManSection(std::string_view root, std::string_view section,
                                     std::string_view keyword, bool show_paths) {
  char dir_path[SECTION_PATH_MAX + 1];
  // For root "/usr/share/man" and section "3ssl" this is 14 + 4 + 4 = 22, the length of
  // "/usr/share/man/man3ssl".
  std::size_t dir_len = root.size() + 4 + section.size();
  if (dir_len > SECTION_PATH_MAX) return std::unexpected(Error::NoSpaceLeft);
  std::memcpy(dir_path, root.data(), root.size());
  std::memcpy(dir_path + root.size(), "/man", 4);
  std::memcpy(dir_path + root.size() + 4, section.data(), section.size());
  dir_path[dir_len] = '\0';

  DIR* dir = ::opendir(dir_path);
  if (dir == nullptr) return {};
  DirCloser closer(dir);

  try {
    while (true) {
      // readdir returns null both at the end and on error; errno, cleared before each call, tells
      // the two apart.
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        if (errno != 0) return std::unexpected(errorFromErrno(errno));
        break;
      }
      bool regular = de->d_type == DT_REG;
      if (de->d_type == DT_UNKNOWN) {
        // Some file systems leave the kind out of the listing.
        struct stat st;
        // Links are not followed, which matches the listing's own type: a symbolic link is skipped
        // in both cases.
        regular = ::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode);
      }
      if (!regular) continue;

      std::string_view file_name(de->d_name);
      auto parsed = parseManFilename(file_name);
      // The file's section must equal the wanted one exactly, so "printf.3p" in man3 is not listed
      // for section 3.
      if (!parsed || parsed->second != section) continue;
      if (!nameMatches(parsed->first, keyword)) continue;

      // The strings are copied, because the next readdir may overwrite the name they come from.
      ManEntry entry{std::pmr::string(parsed->first, &allocator),
                     std::pmr::string(parsed->second, &allocator),
                     std::pmr::string(&allocator), std::nullopt};
      if (show_paths) {
        char page_path[PAGE_PATH_MAX + 1];
        std::size_t page_len = dir_len + 1 + file_name.size();
        if (page_len > PAGE_PATH_MAX) return std::unexpected(Error::NoSpaceLeft);
        std::memcpy(page_path, dir_path, dir_len);
        page_path[dir_len] = '/';
        std::memcpy(page_path + dir_len + 1, file_name.data(), file_name.size());
        page_path[page_len] = '\0';
        entry.path.emplace(std::string_view(page_path, page_len), &allocator);
        entry.description = extractDescription(page_path, allocator);
      }
      entries.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

Result<EntryList> searchManPagesFast(std::string_view keyword, const Sections& sections,
                                     bool show_paths, bool verbose,
                                     std::pmr::memory_resource& alloc, Writer& writer,
                                     std::span<const std::string_view> roots) {
  ManSearcher searcher(alloc, roots);
  TOMEFIND_TRY(searcher.searchManPages(keyword, sections, show_paths, verbose, writer));
  // The message goes to the writer for errors, and the empty list is still returned as a success.
  if (searcher.entries.empty()) TOMEFIND_TRY(writeNoMatch(writer, keyword, sections));
  return std::move(searcher.entries);
}

Result<EntryList> searchManPages(std::string_view keyword, const Sections& sections,
                                 bool show_paths, bool verbose,
                                 std::pmr::memory_resource& alloc, Writer& writer,
                                 std::span<const std::string_view> roots) {
  auto fast = searchManPagesFast(keyword, sections, show_paths, verbose, alloc, writer, roots);
  // Any failure of the scan leads to the fallback, even when some roots had been read; their
  // entries are dropped with the searcher, so the two sources do not mix.
  if (fast) return fast;
  if (verbose) {
    TOMEFIND_TRY(writer.write({"[W] Fast search failed (error.", errorName(fast.error()),
                               "), falling back to man -k...\n"}));
    TOMEFIND_TRY(writer.flush());
  }
  return searchManPagesOriginal(keyword, sections, show_paths, verbose, alloc, writer);
}

Result<std::pmr::string> sanitizeManKLine(std::string_view line,
                                          std::pmr::memory_resource& alloc) {
  try {
    std::pmr::string out(&alloc);
    out.reserve(std::min(line.size(), MANK_LINE_MAX));
    for (char ch : line) {
      if (out.size() == MANK_LINE_MAX) break;
      // char may be signed, in which case bytes from 128 up would be negative and miss the
      // comparisons below.
      auto c = static_cast<unsigned char>(ch);
      if (c >= 32 && c <= 126) {
        out.push_back(ch);
      } else if (c == '\t') {
        out.push_back(' ');
      } else if (c >= 128) {
        out.push_back('?');
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Adds one entry for each name before the first " - ". From "sleep (1), usleep(3) - pause" come
// sleep in 1 and usleep in 3, both described as "pause". Lines and items of another shape are
// skipped without an error.
Result<> parseManKLine(std::string_view line, const Sections& sections,
                       std::pmr::memory_resource& alloc, EntryList& out) {
  auto sep = line.find(" - ");
  if (sep == std::string_view::npos) return {};
  std::string_view names = line.substr(0, sep);
  std::string_view description = trim(line.substr(sep + 3), " ");

  try {
    while (true) {
      auto comma = names.find(',');
      std::string_view item = trim(names.substr(0, comma), " ");
      auto open = item.rfind('(');
      if (item.ends_with(')') && open != std::string_view::npos) {
        std::string_view name = trim(item.substr(0, open), " ");
        // Takes off both brackets: in "sleep (1)" the opening one is at 6 of 9 characters, leaving
        // 9 - 6 - 2 = 1 for the section.
        std::string_view section = item.substr(open + 1, item.size() - open - 2);
        bool wanted = !sections;
        if (sections) {
          for (std::string_view s : *sections) wanted = wanted || s == section;
        }
        if (wanted && !name.empty() && !section.empty() &&
            name.find(' ') == std::string_view::npos &&
            section.find(' ') == std::string_view::npos) {
          out.push_back(ManEntry{std::pmr::string(name, &alloc), std::pmr::string(section, &alloc),
                                 std::pmr::string(description, &alloc), std::nullopt});
        }
      }
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

namespace {

// Runs man -k in a child, collects its whole output and then parses it. One pipe carries that
// output, a second one the errno of a failed exec, so a missing program can be told from a search
// without matches.
Result<EntryList> runManK(std::string_view keyword, const Sections& sections,
                          std::pmr::memory_resource& alloc, Writer& writer) {
  // Everything the child needs is prepared before the fork.
  std::pmr::string keyword_arg(keyword, &alloc);
  const char* path_env = std::getenv("PATH");
  std::string_view search_path = path_env ? path_env : "/usr/local/bin:/bin/:/usr/bin";
  std::pmr::vector<std::pmr::string> candidates(&alloc);
  while (true) {
    auto colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    // An empty PATH element stands for the current directory, so "/a::/b" gives /a/man, ./man and
    // /b/man.
    std::pmr::string& c = candidates.emplace_back(dir.empty() ? "." : dir);
    c.append("/man");
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  char arg0[] = "man";
  char arg1[] = "-k";
  char* child_argv[] = {arg0, arg1, keyword_arg.data(), nullptr};

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errorFromErrno(errno));
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  // The child reports a failed exec through this pipe; a successful exec
  // closes it unwritten.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return std::unexpected(errorFromErrno(errno));
  Fd exec_read(exec_pipe[0]);
  Fd exec_write(exec_pipe[1]);
  Fd dev_null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (dev_null.get() < 0) return std::unexpected(errorFromErrno(errno));

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errorFromErrno(errno));
  if (pid == 0) {
    int err = 0;
    // dup2 leaves close-on-exec off in the copies, so they survive the exec while the original
    // pipe ends close.
    if (::dup2(out_write.get(), STDOUT_FILENO) < 0 ||
        ::dup2(dev_null.get(), STDERR_FILENO) < 0) {
      err = errno;
    } else {
      bool denied = false;
      err = ENOENT;
      // execve returns just on failure, so the loop moves on to the next candidate. A denied one
      // is remembered and reported if no later candidate runs or ends the loop with another error.
      for (const auto& c : candidates) {
        ::execve(c.c_str(), child_argv, environ);
        if (errno == EACCES) {
          denied = true;
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE &&
                   errno != ENODEV && errno != ETIMEDOUT) {
          err = errno;
          break;
        }
      }
      if (err == ENOENT && denied) err = EACCES;
    }
    // _exit follows, so the child does not run exit handlers or flush stream buffers inherited
    // from the parent.
    ssize_t ignored = ::write(exec_write.get(), &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // While the parent held its own write ends open, the reads below would never reach end of file.
  out_write.reset();
  exec_write.reset();
  dev_null.reset();

  std::pmr::string output(&alloc);
  char buf[4096];
  // Drained before waitpid, since a child blocked on a full pipe could not exit.
  while (true) {
    ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errorFromErrno(errno));
    }
    if (n == 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  out_read.reset();

  char count[24];
  auto cr = std::to_chars(count, count + sizeof count, output.size());
  lockedPrint({"ouptut_list len: ", std::string_view(count, cr.ptr), "\n"});

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errorFromErrno(errno));
  }
  int exec_err = 0;
  ssize_t got;
  do {
    got = ::read(exec_read.get(), &exec_err, sizeof exec_err);
  } while (got < 0 && errno == EINTR);
  // A whole int arrives if no candidate could be started. After a successful exec the pipe closes
  // empty and the read gives 0.
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    return std::unexpected(errorFromErrno(exec_err));
  }

  bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  EntryList entries(&alloc);
  // A failing status without output is taken as no match. If there is output, it is parsed
  // whatever the status.
  if (failed && output.empty()) {
    TOMEFIND_TRY(writeNoMatch(writer, keyword, sections));
    return entries;
  }

  std::string_view rest = output;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; then the whole rest is consumed, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    auto clean = sanitizeManKLine(line, alloc);
    if (!clean) return std::unexpected(clean.error());
    TOMEFIND_TRY(parseManKLine(*clean, sections, alloc, entries));
  }
  return entries;
}

}  // namespace

// Turns allocation failures in runManK into an error. The entries carry no path, whatever the
// caller asked for.
Result<EntryList> searchManPagesOriginal(std::string_view keyword, const Sections& sections,
                                         bool /*show_paths*/, bool /*verbose*/,
                                         std::pmr::memory_resource& alloc, Writer& writer) {
  try {
    return runManK(keyword, sections, alloc, writer);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace tomefind
