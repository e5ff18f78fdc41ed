#include "pkg/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ctx {

namespace {

// The sentinels' nodes are never freed, and the library itself uses these
// handles rather than the globals: the timer thread and threads that were never
// joined still end contexts while the process exits, after the globals are gone.
const errors::Error& Canceled() {
  static const errors::Error& e = *new errors::Error(errors::New("context canceled"));
  return e;
}
const errors::Error& DeadlineExceeded() {
  static const errors::Error& e = *new errors::Error(errors::New("context deadline exceeded"));
  return e;
}

}  // namespace

const errors::Error ErrCanceled = Canceled();
const errors::Error ErrDeadlineExceeded = DeadlineExceeded();

namespace detail {

struct State : std::enable_shared_from_this<State> {
  std::stop_source source;
  mutable std::mutex mu;
  errors::Error err;
  std::optional<Clock::time_point> deadline;
  // Keeps the parent alive and listens for its end.
  std::shared_ptr<State> parent;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_cb;
  uint64_t timer_id = 0;

  void Cancel(const errors::Error& cause);
  ~State();
};

// One thread fires every deadline in the process.
class Timers {
 public:
  static Timers& Instance() {
    static Timers* t = new Timers();  // never destroyed: contexts may outlive static teardown
    return *t;
  }
  uint64_t Schedule(Clock::time_point when, std::weak_ptr<State> s) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_id_;
    queue_.emplace(std::make_pair(when, id), std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
    return id;
  }
  void Cancel(Clock::time_point when, uint64_t id) {
    std::lock_guard lk(mu_);
    queue_.erase(std::make_pair(when, id));
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be erased while we wait.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<State> w = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto s = w.lock()) s->Cancel(DeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<State>> queue_;
  uint64_t next_id_ = 0;
  bool started_ = false;
};

void State::Cancel(const errors::Error& cause) {
  {
    std::lock_guard lk(mu);
    if (!err) err = cause ? cause : Canceled();
  }
  // Also when another thread set the error first: it may not have stopped the
  // source yet, and a context reads as done once any cancel has returned.
  // The first error stays.
  source.request_stop();
}

State::~State() {
  parent_cb.reset();
  if (timer_id != 0 && deadline) Timers::Instance().Cancel(*deadline, timer_id);
}

std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent) {
  auto s = std::make_shared<State>();
  if (!parent) return s;
  s->parent = parent;
  {
    std::lock_guard lk(parent->mu);
    s->deadline = parent->deadline;
  }
  if (parent->source.stop_possible()) {
    std::weak_ptr<State> w = s;
    std::shared_ptr<State> p = parent;
    s->parent_cb = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent->source.get_token(), std::function<void()>([w, raw = p.get()] {
          if (auto c = w.lock()) {
            errors::Error e;
            {
              std::lock_guard lk(raw->mu);
              e = raw->err;
            }
            c->Cancel(e);
          }
        }));
  }
  return s;
}

Clock::time_point After(Clock::duration d) {
  const Clock::time_point now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  // Saturates: a timeout too long to represent never comes, rather than
  // wrapping round into the past.
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace detail

Context Context::Background() {
  static std::shared_ptr<detail::State>* bg = new std::shared_ptr<detail::State>(
      [] {
        auto s = std::make_shared<detail::State>();
        s->source = std::stop_source(std::nostopstate);
        return s;
      }());
  return Context(*bg);
}

errors::Error Context::Err() const {
  // The error is set before the source stops: it shows only with Done, so a
  // context with an error always reads as done.
  if (!s_ || !s_->source.stop_requested()) return errors::Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

bool Context::Done() const { return s_ && s_->source.stop_requested(); }

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::stop_token Context::Token() const { return s_ ? s_->source.get_token() : std::stop_token(); }

Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_ || !s_->source.stop_possible()) return Registration();
  return Registration(std::make_unique<std::stop_callback<std::function<void()>>>(s_->source.get_token(), std::move(fn)));
}

errors::Error Context::Wait() const {
  if (!s_ || !s_->source.stop_possible()) {
    // Never ends: block for good, as a receive on a nil channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, s_->source.get_token(), [] { return false; });
  return Err();
}

void CancelFunc::operator()() const { (*this)(Canceled()); }

void CancelFunc::operator()(const errors::Error& cause) const {
  if (auto s = s_.lock()) s->Cancel(cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = detail::NewChild(parent.s_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = detail::NewChild(parent.s_);
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (deadline <= Clock::now()) {
      s->Cancel(DeadlineExceeded());
    } else {
      s->timer_id = detail::Timers::Instance().Schedule(deadline, s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, detail::After(timeout));
}

Context WithoutCancel(const Context& parent) {
  (void)parent;
  return Context::Background();
}

}  // namespace ctx
