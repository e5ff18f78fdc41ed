#include "tomefind/src/types.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>

#include <unistd.h>

namespace tomefind {

std::string_view errorName(Error e) {
  switch (e) {
    case Error::HelpRequested: return "HelpRequested";
    case Error::InvalidOption: return "InvalidOption";
    case Error::InvalidSection: return "InvalidSection";
    case Error::MultipleKeywords: return "MultipleKeywords";
    case Error::NoKeyword: return "NoKeyword";
    case Error::OutOfMemory: return "OutOfMemory";
    case Error::WriteFailed: return "WriteFailed";
    case Error::NoSpaceLeft: return "NoSpaceLeft";
    case Error::AccessDenied: return "AccessDenied";
    case Error::FileNotFound: return "FileNotFound";
    case Error::NotDir: return "NotDir";
    case Error::SymLinkLoop: return "SymLinkLoop";
    case Error::NameTooLong: return "NameTooLong";
    case Error::ProcessFdQuotaExceeded: return "ProcessFdQuotaExceeded";
    case Error::SystemFdQuotaExceeded: return "SystemFdQuotaExceeded";
    case Error::SystemResources: return "SystemResources";
    case Error::InputOutput: return "InputOutput";
    case Error::InvalidExe: return "InvalidExe";
    case Error::Unexpected: return "Unexpected";
  }
  return "Unexpected";
}

Error errorFromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case ENOENT: return Error::FileNotFound;
    case ENOTDIR: return Error::NotDir;
    case ELOOP: return Error::SymLinkLoop;
    case ENAMETOOLONG: return Error::NameTooLong;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM:
    case EAGAIN: return Error::SystemResources;
    case EIO: return Error::InputOutput;
    case ENOEXEC: return Error::InvalidExe;
    default: return Error::Unexpected;
  }
}

CountingResource::CountingResource(std::pmr::memory_resource* upstream)
    : upstream_(upstream) {}

void* CountingResource::do_allocate(std::size_t bytes, std::size_t align) {
  if (remaining_) {
    if (*remaining_ == 0) throw std::bad_alloc();
    --*remaining_;
  }
  void* p = upstream_->allocate(bytes, align);
  ++live_blocks_;
  live_bytes_ += bytes;
  ++total_;
  return p;
}

void CountingResource::do_deallocate(void* p, std::size_t bytes, std::size_t align) {
  upstream_->deallocate(p, bytes, align);
  --live_blocks_;
  live_bytes_ -= bytes;
}

bool CountingResource::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  return this == &other;
}

std::size_t CountingResource::teardown(int fd) const {
  if (live_blocks_ == 0) return 0;
  char blocks[24];
  char bytes[24];
  auto b = std::to_chars(blocks, blocks + sizeof blocks, live_blocks_);
  auto y = std::to_chars(bytes, bytes + sizeof bytes, live_bytes_);
  std::string_view pieces[] = {"[!] allocator teardown: ", {blocks, b.ptr},
                               " blocks (", {bytes, y.ptr}, " bytes) still held\n"};
  for (auto piece : pieces) (void)writeAllFd(fd, piece);
  return live_blocks_;
}

Result<> writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::WriteFailed);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> Writer::write(std::string_view data) {
  if (data.size() > buf_.size() - used_) {
    TOMEFIND_TRY(flush());
    if (data.size() >= buf_.size()) return writeAllFd(fd_, data);
  }
  std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

Result<> Writer::write(std::initializer_list<std::string_view> pieces) {
  for (auto piece : pieces) TOMEFIND_TRY(write(piece));
  return {};
}

Result<> Writer::writeUnsigned(std::uint64_t value) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, value);
  return write(std::string_view(digits, r.ptr));
}

Result<> Writer::flush() {
  std::string_view pending(buf_.data(), used_);
  // The buffer is emptied even on failure: what could not be written is
  // not written again in front of later output.
  used_ = 0;
  return writeAllFd(fd_, pending);
}

namespace {
std::mutex& stderrLock() {
  static std::mutex m;
  return m;
}
}  // namespace

void lockedPrint(std::initializer_list<std::string_view> pieces) {
  std::lock_guard lock(stderrLock());
  for (auto piece : pieces) {
    if (!writeAllFd(STDERR_FILENO, piece)) return;
  }
}

std::string_view ManEntry::getSectionMarker() const {
  if (section.empty()) return "[?] Unknown";
  std::string_view s = section;
  switch (s.front()) {
    case '1': return "[*] Command";
    case '2': return "[S] Syscall";
    case '3':
      if (s.starts_with("3ssl")) return "[L] OpenSSL";
      if (s.starts_with("3tcl")) return "[L] Tcl API";
      if (s.starts_with("3pm")) return "[L] Perl";
      if (s.starts_with("3p")) return "[L] POSIX";
      if (s.starts_with("3x")) return "[L] X11/ncurses";
      return "[L] C Library";
    case '4': return "[D] Device";
    case '5': return "[F] Format";
    case '6': return "[G] Game";
    case '7': return "[M] Misc";
    case '8': return "[A] Admin";
    case '9': return "[K] Kernel";
    default: return "[?] Unknown";
  }
}

}  // namespace tomefind
