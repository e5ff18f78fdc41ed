#pragma once
// The service's levelled logger with fields. Every line goes through one
// shared core (output, level, clock, exit hook); WithField and friends make new
// entries that share it, so setting the level on any entry sets it for all.
//
// Output is one text line per entry, written with one Write call:
//   time="2026-12-21T18:25:58Z" level=info msg="Listening on TCP port 8080" component=model-manager
// Values are quoted (strfmt::Quote) only when they hold anything besides
// ASCII letters, digits and -._/@^+. Nothing else is escaped: callers that log
// untrusted text sanitise it themselves.
//
// Fatal writes its line and then calls the exit hook with 1 (by default the
// process ends at once). Panic writes its line and then aborts the process;
// nothing is thrown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/errors/error.h"
#include "pkg/io/io.h"
#include "pkg/strfmt/strfmt.h"

namespace logging {

// Lower is more severe; an entry is written when its level <= the threshold.
enum Level : std::uint8_t {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
};

// "panic", "fatal", "error", "warning", "info", "debug"; "unknown" otherwise.
std::string_view LevelName(Level level);

// Field values are kept as their printed text ("%v").
using Fields = std::map<std::string, std::string>;

namespace detail {
struct Operand {
  std::string text;
  bool is_string;
};
template <class T>
Operand MakeOperand(const T& value) {
  using D = std::decay_t<T>;
  constexpr bool kString = std::is_convertible_v<const D&, std::string_view> || std::is_same_v<D, char>;
  return Operand{strfmt::FormatArgs("%v", {strfmt::MakeArg(value)}), kString};
}
// Go's Print: a blank between two operands only when neither is a string.
std::string Sprint(const std::vector<Operand>& ops);
// Go's Println without the newline: a blank between all operands.
std::string Sprintln(const std::vector<Operand>& ops);
}  // namespace detail

class Logger {
 public:
  virtual ~Logger() = default;

  // The one sink every level goes through. Fatal and Panic end the process
  // after writing (see above) even when their level is filtered out.
  virtual void Log(Level level, std::string message) const = 0;
  // Whether an entry of this level would be written; saves formatting.
  virtual bool Enabled(Level level) const = 0;

  // New entries sharing this one's output; this one is left unchanged.
  virtual std::shared_ptr<Logger> WithFields(const Fields& fields) const = 0;
  std::shared_ptr<Logger> WithError(const errors::Error& err) const { return WithFields({{"error", err.Message()}}); }
  template <class T>
  std::shared_ptr<Logger> WithField(std::string key, const T& value) const {
    return WithFields({{std::move(key), strfmt::FormatArgs("%v", {strfmt::MakeArg(value)})}});
  }

  // A line writer: every line written ('\n'-terminated; a rest is written at
  // Close) becomes one info-level entry of this logger. Lines longer than
  // kMaxWriterLine bytes are cut into entries of that size. Safe to write from
  // several threads; writes after Close fail with io::ErrClosed.
  virtual std::unique_ptr<io::WriteCloser> Writer() const = 0;

#define ORV_LOGGING_LEVEL_FORMS(Name, LEVEL)                                 \
  template <class... Ts>                                                      \
  void Name##f(std::string_view format, const Ts&... args) const {            \
    if (LEVEL <= FatalLevel || Enabled(LEVEL)) Log(LEVEL, strfmt::Sprintf(format, args...)); \
  }                                                                           \
  template <class... Ts>                                                      \
  void Name(const Ts&... args) const {                                        \
    if (LEVEL <= FatalLevel || Enabled(LEVEL)) Log(LEVEL, detail::Sprint({detail::MakeOperand(args)...})); \
  }                                                                           \
  template <class... Ts>                                                      \
  void Name##ln(const Ts&... args) const {                                    \
    if (LEVEL <= FatalLevel || Enabled(LEVEL)) Log(LEVEL, detail::Sprintln({detail::MakeOperand(args)...})); \
  }

  ORV_LOGGING_LEVEL_FORMS(Debug, DebugLevel)
  ORV_LOGGING_LEVEL_FORMS(Info, InfoLevel)
  ORV_LOGGING_LEVEL_FORMS(Print, InfoLevel)
  ORV_LOGGING_LEVEL_FORMS(Warn, WarnLevel)
  ORV_LOGGING_LEVEL_FORMS(Warning, WarnLevel)
  ORV_LOGGING_LEVEL_FORMS(Error, ErrorLevel)
  ORV_LOGGING_LEVEL_FORMS(Fatal, FatalLevel)
  ORV_LOGGING_LEVEL_FORMS(Panic, PanicLevel)
#undef ORV_LOGGING_LEVEL_FORMS
};

inline constexpr size_t kMaxWriterLine = 64 * 1024;

using Clock = std::function<std::chrono::system_clock::time_point()>;
using ExitFunc = std::function<void(int)>;

struct Options {
  // Where lines go; standard error when null.
  std::shared_ptr<io::Writer> out;
  Level level = InfoLevel;
  // Time of each entry; the system clock when empty.
  Clock clock;
  // Called by Fatal after its line; when empty the process exits at once
  // (stdio flushed, no destructors run, like a crash-free abort).
  ExitFunc exit;
};

namespace detail {
struct Core;
}

// The one implementation: a logger with its fields. The shared logger is the
// entry without fields that New returns.
class Entry final : public Logger {
 public:
  Entry(std::shared_ptr<detail::Core> core, Fields fields) : core_(std::move(core)), fields_(std::move(fields)) {}

  void Log(Level level, std::string message) const override;
  bool Enabled(Level level) const override;
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override;
  std::unique_ptr<io::WriteCloser> Writer() const override;

  // Level of the shared core: affects every entry made from the same logger.
  void SetLevel(Level level);
  Level GetLevel() const;
  const Fields& Data() const { return fields_; }

 private:
  std::shared_ptr<detail::Core> core_;
  Fields fields_;
};

// A new shared logger.
std::shared_ptr<Entry> New(Options options = {});

// The process-wide logger: standard error, text, level info. Made during
// static initialisation and never destroyed, so it may be used until exit.
const std::shared_ptr<Entry>& Default();

// The text line of one entry, newline included (what Entry writes).
std::string FormatEntry(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                        const Fields& fields);

}  // namespace logging
