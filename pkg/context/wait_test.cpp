#include "pkg/context/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Sleep, EndsEarlyOnCancel) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(ctx::Sleep(c, 1h));
  t.join();
  EXPECT_TRUE(ctx::Sleep(ctx::Context::Background(), 1ms));
}

TEST(Semaphore, TokensAndAbandonedWait) {
  ctx::Semaphore s(2);
  EXPECT_TRUE(s.Acquire(ctx::Context::Background()));
  EXPECT_TRUE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquire());
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20ms);
  (void)cancel;
  EXPECT_FALSE(s.Acquire(c));  // gave up, took nothing
  s.Release();
  EXPECT_TRUE(s.TryAcquire());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    s.Release();
  });
  EXPECT_TRUE(s.Acquire(ctx::Context::Background()));
  t.join();
}

TEST(Event, WaitAnyReportsFirstRaisedInOrder) {
  ctx::Event installed, failed;
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    failed.Fire();
  });
  EXPECT_EQ(ctx::WaitAny(c, {&installed, &failed}), 1);
  t.join();
  EXPECT_FALSE(failed.Fire());
  installed.Fire();
  EXPECT_EQ(ctx::WaitAny(c, {&installed, &failed}), 0);
  ctx::Event never;
  cancel();
  EXPECT_EQ(ctx::WaitAny(c, {&never}), -1);
  EXPECT_FALSE(never.Wait(c));
}

TEST(Chan, BoundedCloseAndDrain) {
  ctx::Chan<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20ms);
  (void)cancel;
  EXPECT_FALSE(ch.Send(c, 3));
  std::thread t([&] { EXPECT_TRUE(ch.Send(ctx::Context::Background(), 4)); });
  EXPECT_EQ(ch.Recv(ctx::Context::Background()), 1);
  t.join();
  ch.Close();
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(ch.Recv(ctx::Context::Background()), 4);  // queued values survive close
  EXPECT_EQ(ch.Recv(ctx::Context::Background()), std::nullopt);
}

TEST(Chan, RecvGivesUpOnContext) {
  ctx::Chan<std::string> ch(1);
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(ch.Recv(c), std::nullopt);
  t.join();
}

// A context whose deadline falls at (or before) the end of the sleep ends
// first: Sleep reports that, and the context's error is already set.
TEST(Sleep, ContextEndingAtTheSameDeadlineWins) {
  int slept = 0, noErr = 0;
  for (int i = 0; i < 200; ++i) {
    auto deadline = ctx::Clock::now() + 1ms;
    auto [c, cancel] = ctx::WithDeadline(ctx::Context::Background(), deadline);
    (void)cancel;
    if (ctx::Sleep(c, deadline - ctx::Clock::now())) ++slept;
    else if (!c.Err()) ++noErr;
  }
  EXPECT_EQ(slept, 0);
  EXPECT_EQ(noErr, 0);
  auto [later, cancel] = ctx::WithTimeout(ctx::Context::Background(), 1h);
  (void)cancel;
  EXPECT_TRUE(ctx::Sleep(later, 1ms));  // a later deadline does not cut it short
}

TEST(Sleep, HugeDurationWaitsForTheContext) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20ms);
  (void)cancel;
  EXPECT_FALSE(ctx::Sleep(c, ctx::Clock::duration::max()));
  EXPECT_TRUE(errors::Is(c.Err(), ctx::ErrDeadlineExceeded));
  // Without a deadline only the cancel ends it.
  auto [d, dcancel] = ctx::WithCancel(ctx::Context::Background());
  std::atomic<bool> returned{false};
  std::thread t([&, d = d] {
    EXPECT_FALSE(ctx::Sleep(d, ctx::Clock::duration::max()));
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  dcancel();
  t.join();
}

}  // namespace
