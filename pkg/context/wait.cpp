#include "pkg/context/wait.h"

#include <vector>

namespace ctx {

bool Sleep(const Context& c, Clock::duration d) {
  const Clock::time_point until = detail::After(d);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  if (auto deadline = c.Deadline(); deadline && *deadline <= until) {
    // The context's deadline comes first or at the same moment: the context
    // ends the sleep, and its error is set by the time this returns, so a
    // caller that returns c.Err() never returns an empty error.
    cv.wait(lk, c.Token(), [] { return false; });
    return false;
  }
  // With a token, wait_until returns the predicate, so it tells nothing here.
  cv.wait_until(lk, c.Token(), until, [] { return false; });
  return !c.Done();
}

bool Semaphore::Acquire(const Context& c) {
  std::unique_lock lk(mu_);
  if (free_ > 0) {  // a free token wins over an ended context, as a ready channel does
    --free_;
    return true;
  }
  if (!cv_.wait(lk, c.Token(), [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

bool Semaphore::TryAcquire() {
  std::lock_guard lk(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  std::lock_guard lk(mu_);
  ++free_;
  cv_.notify_one();
}

bool Event::Wait(const Context& c) const { return WaitAny(c, {this}) == 0; }

int WaitAny(const Context& c, std::initializer_list<const Event*> events) {
  auto first_set = [&]() -> int {
    int i = 0;
    for (const Event* e : events) {
      if (e->IsSet()) return i;
      ++i;
    }
    return -1;
  };
  if (int i = first_set(); i >= 0) return i;
  std::mutex m;
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> cbs;
  for (const Event* e : events) {
    cbs.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(e->Token(), std::function<void()>([&] {
      std::lock_guard lk(m);
      cv.notify_all();
    })));
  }
  std::unique_lock lk(m);
  cv.wait(lk, c.Token(), [&] { return first_set() >= 0; });
  lk.unlock();
  cbs.clear();
  return first_set();
}

}  // namespace ctx
