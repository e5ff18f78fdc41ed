/*
 * Exercises the cancellable sleep, semaphore, events and bounded queue with real threads and short
 * timeouts. The single-scenario tests pin down what a call returns when it succeeds, gives up or
 * finds its context ended, while the looped ones race a rival thread and check the outcome once it
 * is joined. Threads that capture locals by reference are joined before those locals go out of
 * scope.
 */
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
  // Only the cancel after about 20ms can end this one-hour sleep in reasonable time, so a lost
  // wakeup shows as a hang.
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
  // Both tokens are out and the abandoned wait changed nothing, so this release brings the count
  // from 0 to 1 and the next TryAcquire takes it back to 0. The last Acquire therefore has to wait
  // for the thread's release.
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
  // Both events are raised by now. The scan follows list order, not firing order, so installed
  // wins although failed fired first.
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
  // The queue still holds 1, so this send cannot finish before the Recv below makes room. That
  // fixes the order 1, 4 whichever thread runs first.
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
    // The remaining time is worked out before Sleep turns it back into a point in time, so the
    // sleep ends at or just after the context's deadline, the tie that the context has to win.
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
  // An end point that had overflowed into the past would have let the sleep return at once.
  EXPECT_FALSE(returned.load());
  dcancel();
  t.join();
}

// Holders never overlap and no waiter is left behind when others give up.
TEST(Semaphore, ExclusionUnderCancellation) {
  ctx::Semaphore s(1);
  std::atomic<int> inside{0}, overlaps{0}, got{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
        // One attempt in four gets a context that is cancelled before, during or after its
        // Acquire. The detached thread owns its copy of cancel and touches no local, so it may
        // outlive this iteration.
        if ((i + t) % 4 == 0) {
          std::thread([cancel = cancel] { cancel(); }).detach();
        }
        if (!s.Acquire((i + t) % 4 == 0 ? c : ctx::Context::Background())) continue;
        // The guard adopts the token that Acquire has just taken and does not take one itself. It
        // gives the token back at the end of the iteration, after inside has dropped again.
        ctx::SemaphoreGuard g(s);
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++got;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Of 6 * 300 = 1800 attempts, each thread has 75 with a cancellable context. The other 1350 use
  // Background and must succeed; a cancelled attempt may still win a token, hence "at least".
  EXPECT_GE(got.load(), 6 * 300 * 3 / 4);
  EXPECT_TRUE(s.TryAcquire());  // the token came back
}

TEST(Event, WaitAnyNeverMissesAConcurrentFire) {
  for (int i = 0; i < 2000; ++i) {
    ctx::Event a, b;
    // The fire can land before the first scan, while callbacks are being registered or during the
    // wait. Background never ends, so a missed one would hang here.
    std::thread t([&] { (i % 2 ? a : b).Fire(); });
    int got = ctx::WaitAny(ctx::Context::Background(), {&a, &b});
    t.join();
    EXPECT_EQ(got, i % 2 ? 0 : 1);
  }
}

TEST(Event, WaitAnyEndsWithItsContext) {
  for (int i = 0; i < 2000; ++i) {
    ctx::Event a;
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    std::thread t([cancel = cancel] { cancel(); });
    EXPECT_EQ(ctx::WaitAny(c, {&a}), -1);
    t.join();
  }
}

// Every value sent before Close is received exactly once, whoever closes.
TEST(Chan, ProducersConsumersAndClose) {
  for (int round = 0; round < 20; ++round) {
    ctx::Chan<int> ch(4);
    std::atomic<long> sum{0};
    std::atomic<int> sent{0};
    std::vector<std::thread> producers, consumers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= 200; ++i) {
          // The ranges 1..200, 1001..1200 and 2001..2200 do not overlap, so a single lost or
          // repeated value changes the sum.
          if (!ch.Send(ctx::Context::Background(), p * 1000 + i)) return;
          sent.fetch_add(p * 1000 + i);
        }
      });
    }
    for (int k = 0; k < 2; ++k) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv(ctx::Context::Background())) sum += *v;
      });
    }
    // Close comes after the producers are done, so no send is refused, and before the consumers
    // are joined, because only a closed and drained queue ends their loops.
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(sum.load(), sent.load());
  }
}

TEST(Chan, SendBlockedOnFullQueueFailsOnClose) {
  ctx::Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::thread t([&] { EXPECT_FALSE(ch.Send(ctx::Context::Background(), 2)); });
  // Gives the thread time to block on the full queue. Should it start late, Send still returns
  // false, since a closed queue refuses values too.
  std::this_thread::sleep_for(10ms);
  ch.Close();
  t.join();
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

}  // namespace
