#pragma once
// Cancellable waits: a sleep, a condition wait, a counting token set (a
// cancellable lock when it holds one token), a one-shot event and a bounded
// queue. Each blocking call returns early when its context ends.

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>

#include "pkg/context/context.h"

namespace ctx {

// Sleeps for d; false when the context ended first, which includes a deadline
// that falls within the sleep (the context's error is then set).
bool Sleep(const Context& c, Clock::duration d);

// Waits on cv until pred holds (true) or the context ends (false).
template <class Lock, class Pred>
bool WaitFor(const Context& c, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  return cv.wait(lock, c.Token(), pred);
}

// Up to capacity holders at once; Acquire gives up when the context ends.
class Semaphore {
 public:
  explicit Semaphore(int capacity) : free_(capacity) {}
  // True when a token was taken; false when the context ended first.
  bool Acquire(const Context& c);
  bool TryAcquire();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

// Holds one token of a Semaphore until destroyed.
class SemaphoreGuard {
 public:
  SemaphoreGuard() = default;
  explicit SemaphoreGuard(Semaphore& s) : s_(&s) {}
  SemaphoreGuard(SemaphoreGuard&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  SemaphoreGuard& operator=(SemaphoreGuard&& o) noexcept {
    if (this != &o) {
      Reset();
      s_ = o.s_;
      o.s_ = nullptr;
    }
    return *this;
  }
  ~SemaphoreGuard() { Reset(); }
  void Reset() {
    if (s_) s_->Release();
    s_ = nullptr;
  }

 private:
  Semaphore* s_ = nullptr;
};

// A signal raised at most once; waiters return as soon as it is.
class Event {
 public:
  // Raises it; false when it was already raised.
  bool Fire() { return source_.request_stop(); }
  bool IsSet() const { return source_.stop_requested(); }
  // True when raised; false when the context ended first.
  bool Wait(const Context& c) const;
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// Index of the first raised event in list order, or -1 when the context ended first.
int WaitAny(const Context& c, std::initializer_list<const Event*> events);

// A bounded FIFO queue with close, as a channel.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Adds v when there is room and the queue is open.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Waits for room; false when the queue was closed or the context ended.
  bool Send(const Context& c, T v) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, c.Token(), [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // The next value; nullopt when the queue is closed and drained or the context ended.
  std::optional<T> Recv(const Context& c) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, c.Token(), [&] { return closed_ || !q_.empty(); })) {
      if (q_.empty()) return std::nullopt;
    }
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  // Later sends fail; receivers drain what is queued, then see the end.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace ctx
