#pragma once
// Cancellation contexts. A Context ends once: cancelled by its owner, by its
// parent ending, or by its deadline. Blocking code registers a callback with
// OnDone (a socket read shuts its descriptor down) or waits through the
// helpers in wait.h, so every wait has a way out.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "pkg/errors/error.h"

namespace ctx {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded", matched with errors::Is.
extern const errors::Error ErrCanceled;
extern const errors::Error ErrDeadlineExceeded;

namespace detail {
struct State;
// Now plus d, saturating at the clock's end instead of overflowing.
Clock::time_point After(Clock::duration d);
}

// Unregisters its callback when destroyed; waits for a callback that another
// thread is running at that moment, so what it captured stays valid.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::unique_ptr<std::stop_callback<std::function<void()>>> cb) : cb_(std::move(cb)) {}
  void Reset() { cb_.reset(); }

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Context {
 public:
  // A context that never ends (as Background).
  Context() = default;
  static Context Background();

  // Empty while live; ErrCanceled, ErrDeadlineExceeded or a custom cause once ended.
  errors::Error Err() const;
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const;
  // The token that is stopped when the context ends (for condition_variable_any).
  std::stop_token Token() const;

  // Runs fn once when the context ends, at once (in this thread) when it already has.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends; returns Err().
  errors::Error Wait() const;

 private:
  friend struct detail::State;
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithoutCancel(const Context& parent);
  explicit Context(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::State> s_;
};

// Ends its context with ErrCanceled (or a given cause); calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const errors::Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  explicit CancelFunc(std::weak_ptr<detail::State> s) : s_(std::move(s)) {}
  std::weak_ptr<detail::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A context that is never cancelled by parent's end (for work that must finish).
Context WithoutCancel(const Context& parent);

}  // namespace ctx
