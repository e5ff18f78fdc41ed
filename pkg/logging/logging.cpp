/*
 * Turns log calls into single text lines on a shared output. Each Entry holds its own fields and a
 * pointer to a Core with the output, level, clock and exit hook. Entry::Log checks the level,
 * formats the line and then writes it under the Core's mutex; fatal and panic entries go on to end
 * the process. LineWriter feeds the same path from a byte stream, holding its own mutex while it
 * takes the Core's, so the locks are taken in that order.
 */
#include "pkg/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case PanicLevel: return "panic";
    case FatalLevel: return "fatal";
    case ErrorLevel: return "error";
    case WarnLevel: return "warning";
    case InfoLevel: return "info";
    case DebugLevel: return "debug";
  }
  return "unknown";
}

namespace detail {

std::string Sprint(const std::vector<Operand>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) {
    // The operands "a", 1, 2, "b" give "a1 2b": only the two numbers get a blank between them.
    if (i > 0 && !ops[i].is_string && !ops[i - 1].is_string) out += ' ';
    out += ops[i].text;
  }
  return out;
}

std::string Sprintln(const std::vector<Operand>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ' ';
    out += ops[i].text;
  }
  return out;
}

// The mutex covers writing to out. The level is atomic because it can change while other threads
// log; clock and exit are set in New before the Core is shared and are then read without a lock.
struct Core {
  std::mutex mu;  // one entry at a time on the output
  std::shared_ptr<io::Writer> out;
  std::atomic<Level> level;
  Clock clock;
  ExitFunc exit;
};

}  // namespace detail

namespace {

// Empty text returns false, so an empty value is written as nothing after the equals sign.
bool NeedsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += strfmt::Quote(value);
  } else {
    out += value;
  }
}

// RFC 3339 in local time, whole seconds: "2026-12-21T18:25:58Z", "...+05:30".
std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Rounds down rather than towards zero, so 0.25 s before the epoch becomes -1 and not 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Fills the caller's own tm; entries are formatted outside the Core's lock, so a shared static
  // buffer would be a race.
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the remainder below is not negative. 19800 gives 5 hours
    // and 330 % 60 = 30 minutes, "+05:30"; -18000 gives "-05:00".
    if (off < 0) off = -off;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(off / 3600), static_cast<int>((off / 60) % 60));
    out += zone;
  }
  return out;
}

[[noreturn]] void ExitNow(int status) {
  // Like Go's os.Exit: no destructors (other threads may still be running),
  // but what was printed through stdio is not lost.
  std::fflush(nullptr);
  std::_Exit(status);
}

// Turns written bytes into one info entry per line.
class LineWriter final : public io::WriteCloser {
 public:
  explicit LineWriter(Entry entry) : entry_(std::move(entry)) {}
  // Lets out an unfinished last line when the owner drops the writer without closing it; after an
  // earlier Close this does nothing.
  ~LineWriter() override { (void)Close(); }

  errors::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return errors::Fail(io::ErrClosed);
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      std::string_view piece = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      Append(piece);
      // No newline yet: the piece stays in buf_ and the next Write continues it.
      if (nl == std::string_view::npos) break;
      EmitLine();
      start = nl + 1;
    }
    return data.size();
  }

  errors::Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (!buf_.empty()) EmitLine();
    return {};
  }

 private:
  // Adds to the pending line; a line reaching past the limit is let out in
  // pieces of the limit's size instead of growing without bound.
  void Append(std::string_view piece) {
    // A line of exactly the limit stays pending, so its newline makes one entry and not an extra
    // empty one. buf_ never exceeds the limit here, so the subtraction below cannot wrap.
    while (buf_.size() + piece.size() > kMaxWriterLine) {
      size_t take = kMaxWriterLine - buf_.size();
      buf_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      Emit(buf_);
    }
    buf_.append(piece);
  }

  void EmitLine() {
    if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    Emit(buf_);
  }

  void Emit(std::string& line) {
    if (entry_.Enabled(InfoLevel)) entry_.Log(InfoLevel, std::move(line));
    // Needed in both cases: a moved-from string has unspecified content, and a filtered line must
    // not become the start of the next.
    line.clear();
  }

  std::mutex mu_;
  Entry entry_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace

std::string FormatEntry(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                        const Fields& fields) {
  // A message ending in a newline (Infof("...\n")) still makes one line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out;
  out.reserve(64 + message.size());
  out += "time=";
  AppendValue(out, FormatTime(time));
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, message);
  for (const auto& [key, value] : fields) {  // std::map: sorted by key
    out += ' ';
    out += key;
    out += '=';
    AppendValue(out, value);
  }
  out += '\n';
  return out;
}

void Entry::Log(Level level, std::string message) const {
  // The level guards only the writing; the process-ending steps below run regardless.
  if (Enabled(level)) {
    auto now = core_->clock ? core_->clock() : std::chrono::system_clock::now();
    // Formatted before locking, so threads wait for each other only during the write.
    std::string line = FormatEntry(now, level, message, fields_);
    std::lock_guard<std::mutex> lock(core_->mu);
    // A failed write of a log line has nowhere better to be reported.
    (void)core_->out->Write(line);
  }
  if (level == FatalLevel) {
    if (core_->exit) {
      // If the hook returns, Log returns to its caller as well.
      core_->exit(1);
    } else {
      ExitNow(1);
    }
  } else if (level == PanicLevel) {
    std::abort();
  }
}

// Relaxed order is enough because no other data is published through the level.
bool Entry::Enabled(Level level) const { return level <= core_->level.load(std::memory_order_relaxed); }

std::shared_ptr<Logger> Entry::WithFields(const Fields& fields) const {
  Fields merged = fields_;
  // On a key present in both, the new value wins; the copy leaves this entry's fields alone.
  for (const auto& [key, value] : fields) merged[key] = value;
  return std::make_shared<Entry>(core_, std::move(merged));
}

// The writer gets its own Entry sharing the Core, so it may outlive this one.
std::unique_ptr<io::WriteCloser> Entry::Writer() const { return std::make_unique<LineWriter>(Entry(core_, fields_)); }

void Entry::SetLevel(Level level) { core_->level.store(level, std::memory_order_relaxed); }

Level Entry::GetLevel() const { return core_->level.load(std::memory_order_relaxed); }

std::shared_ptr<Entry> New(Options options) {
  auto core = std::make_shared<detail::Core>();
  core->out = options.out ? std::move(options.out) : std::make_shared<io::FdWriter>(STDERR_FILENO);
  core->level.store(options.level);
  core->clock = std::move(options.clock);
  core->exit = std::move(options.exit);
  return std::make_shared<Entry>(std::move(core), Fields{});
}

const std::shared_ptr<Entry>& Default() {
  // Leaked on purpose: threads may log while static destructors run.
  static const auto* logger = new std::shared_ptr<Entry>(New());
  return *logger;
}

namespace {
// Forces creation during static initialisation. An earlier caller is fine too, since the static
// inside Default() is made on first use.
[[maybe_unused]] const bool kDefaultMade = (Default(), true);
}

}  // namespace logging
