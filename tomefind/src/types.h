// Shared vocabulary of the finder: error codes, the counting allocator,
// the buffered writer, the locked print to standard error and ManEntry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tomefind {

// Every failure of the finder is one of these codes. A message that shows
// one writes "error." followed by errorName().
//
// Operating-system failures are mapped from errno by errorFromErrno():
//   EACCES, EPERM   -> AccessDenied
//   ENOENT          -> FileNotFound
//   ENOTDIR         -> NotDir
//   ELOOP           -> SymLinkLoop
//   ENAMETOOLONG    -> NameTooLong
//   EMFILE          -> ProcessFdQuotaExceeded
//   ENFILE          -> SystemFdQuotaExceeded
//   ENOMEM, EAGAIN  -> SystemResources
//   EIO             -> InputOutput
//   ENOEXEC         -> InvalidExe
//   anything else   -> Unexpected
enum class Error : std::uint8_t {
  // Command line.
  HelpRequested,
  InvalidOption,
  InvalidSection,
  MultipleKeywords,
  NoKeyword,
  // Resources and output.
  OutOfMemory,
  WriteFailed,
  NoSpaceLeft,
  // File system and processes.
  AccessDenied,
  FileNotFound,
  NotDir,
  SymLinkLoop,
  NameTooLong,
  ProcessFdQuotaExceeded,
  SystemFdQuotaExceeded,
  SystemResources,
  InputOutput,
  InvalidExe,
  Unexpected,
};

std::string_view errorName(Error e);
Error errorFromErrno(int err);

template <typename T = void>
using Result = std::expected<T, Error>;

#define TOMEFIND_TRY(expr)                                   \
  do {                                                       \
    auto tomefind_try_result_ = (expr);                      \
    if (!tomefind_try_result_)                               \
      return std::unexpected(tomefind_try_result_.error());  \
  } while (0)

// General-purpose allocator of a run. Counts the blocks it hands out so
// that teardown can report what was never given back, and can be told to
// refuse allocations after a number of successes (std::bad_alloc), which
// is how the OutOfMemory paths are exercised.
class CountingResource final : public std::pmr::memory_resource {
 public:
  explicit CountingResource(
      std::pmr::memory_resource* upstream = std::pmr::new_delete_resource());

  // Allow `n` more allocations, then fail every further one.
  void failAfter(std::size_t n) { remaining_ = n; }
  void neverFail() { remaining_.reset(); }

  std::size_t liveBlocks() const { return live_blocks_; }
  std::size_t liveBytes() const { return live_bytes_; }
  std::size_t totalAllocations() const { return total_; }

  // Reports blocks still held on `fd` and returns their number.
  std::size_t teardown(int fd) const;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  std::pmr::memory_resource* upstream_;
  std::optional<std::size_t> remaining_;
  std::size_t live_blocks_ = 0;
  std::size_t live_bytes_ = 0;
  std::size_t total_ = 0;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR.
Result<> writeAllFd(int fd, std::string_view data);

// A writer that collects output in a caller-provided buffer and writes it
// to a file descriptor when the buffer is full or on flush(). A failed
// write gives WriteFailed.
class Writer {
 public:
  Writer(int fd, std::span<char> buffer) : fd_(fd), buf_(buffer) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<> write(std::string_view data);
  Result<> write(std::initializer_list<std::string_view> pieces);
  Result<> writeUnsigned(std::uint64_t value);
  Result<> flush();

  int fd() const { return fd_; }

 private:
  int fd_;
  std::span<char> buf_;
  std::size_t used_ = 0;
};

// Writes the pieces to standard error while holding the process-wide
// standard-error lock; a failure to write is ignored.
void lockedPrint(std::initializer_list<std::string_view> pieces);

// One found manual page. The strings are owned copies from the run's
// allocator; `path` is present only when paths were asked for.
struct ManEntry {
  std::pmr::string name;
  std::pmr::string section;
  std::pmr::string description;
  std::optional<std::pmr::string> path;

  std::string_view getSectionMarker() const;
};

}  // namespace tomefind
