#include "pkg/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancelParent] = ctx::WithCancel(ctx::Context::Background());
  auto [child, cancelChild] = ctx::WithCancel(parent);
  auto [grand, cancelGrand] = ctx::WithCancel(child);
  (void)cancelGrand;
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(errors::Is(grand.Err(), ctx::ErrCanceled));
  EXPECT_EQ(grand.Err().Message(), "context canceled");
  cancelParent();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  auto [child, c2] = ctx::WithCancel(parent);
  (void)c2;
  EXPECT_TRUE(child.Done());
}

TEST(Context, DeadlineEndsWithItsOwnError) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20ms);
  EXPECT_TRUE(errors::Is(c.Wait(), ctx::ErrDeadlineExceeded));
  cancel();  // a later cancel keeps the first error
  EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
  auto [past, cancel2] = ctx::WithDeadline(ctx::Context::Background(), ctx::Clock::now() - 1s);
  (void)cancel2;
  EXPECT_TRUE(past.Done());
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [p, c1] = ctx::WithTimeout(ctx::Context::Background(), 10ms);
  auto [c, c2] = ctx::WithTimeout(p, 1h);
  (void)c1;
  (void)c2;
  ASSERT_TRUE(c.Deadline().has_value());
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  EXPECT_TRUE(errors::Is(c.Wait(), ctx::ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::atomic<int> ran{0}, dropped{0};
  auto reg = c.OnDone([&] { ++ran; });
  {
    auto gone = c.OnDone([&] { ++dropped; });
  }
  std::thread t([&] { cancel(); });
  t.join();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = c.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, CustomCause) {
  const errors::Error shutdown = errors::New("server closed");
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto [child, cc] = ctx::WithCancel(c);
  (void)cc;
  cancel(shutdown);
  EXPECT_TRUE(errors::Is(child.Err(), shutdown));
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = ctx::Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(static_cast<bool>(bg.Err()));
}

// Races between ending, destroying and unregistering. Bounded so that they
// stay quick under the thread and address sanitizers too.
namespace race {

constexpr int kRounds = 1000;

TEST(ContextRace, ChildDestroyedWhileParentCancels) {
  for (int i = 0; i < kRounds; ++i) {
    auto [parent, cancel] = ctx::WithCancel(ctx::Context::Background());
    auto child = std::make_unique<ctx::Context>(ctx::WithCancel(parent).first);
    auto grand = std::make_unique<ctx::Context>(ctx::WithCancel(*child).first);
    std::atomic<int> ran{0};
    auto reg = std::make_unique<ctx::Registration>(grand->OnDone([&] { ++ran; }));
    std::thread a([&, cancel = cancel] { cancel(); });
    std::thread b([&] {
      grand.reset();
      child.reset();
      if (i % 2) reg.reset();
    });
    a.join();
    b.join();
    reg.reset();
    EXPECT_LE(ran.load(), 1);
    EXPECT_TRUE(parent.Done());
  }
}

TEST(ContextRace, CallbackDestroysItsOwnRegistration) {
  for (int i = 0; i < kRounds; ++i) {
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    auto reg = std::make_shared<ctx::Registration>();
    std::atomic<int> ran{0};
    std::mutex mu;
    {
      std::lock_guard lk(mu);
      *reg = c.OnDone([&, reg] {
        ++ran;
        std::lock_guard lk2(mu);
        reg->Reset();  // destroys the callback that is running
      });
    }
    std::thread t([cancel = cancel] { cancel(); });
    t.join();
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(ContextRace, RegistrationDestroyedWhileCallbackRuns) {
  for (int i = 0; i < kRounds; ++i) {
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    auto data = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> started{false};
    auto reg = std::make_unique<ctx::Registration>(c.OnDone([&, p = data.get()] {
      started = true;
      for (int k = 0; k < 50; ++k) p->fetch_add(1);
    }));
    std::thread t([cancel = cancel] { cancel(); });
    while (i % 2 && !started) std::this_thread::yield();
    reg.reset();   // waits for a running callback
    data.reset();  // so what it captured may go now
    t.join();
  }
}

TEST(ContextRace, DeadlinesCreatedAndDroppedAcrossThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Cancelled ones get a far deadline so that the cause is known.
        auto timeout = i % 3 == 0 ? ctx::Clock::duration(1h) : ctx::Clock::duration(std::chrono::microseconds((i * 7 + t) % 300));
        auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), timeout);
        auto [child, cc] = ctx::WithTimeout(c, 1h);
        if (i % 3 == 0) cancel();
        if (i % 5 == 0) {
          if (!errors::Is(child.Wait(), i % 3 == 0 ? ctx::ErrCanceled : ctx::ErrDeadlineExceeded)) ++wrong;
        }
        (void)cc;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Once a cancel call has returned, the context reads as ended, even when
// another thread (here: its deadline) was ending it at the same moment.
TEST(ContextRace, DoneOnceCancelReturns) {
  int notDone = 0, errWithoutDone = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    std::atomic<bool> go{false};
    std::thread other([&, cancel = cancel] {
      while (!go) {
      }
      cancel();
    });
    go = true;
    cancel();
    if (!c.Done()) ++notDone;
    other.join();
    // Err and Done agree: a context with an error is done.
    auto [d, dcancel] = ctx::WithCancel(ctx::Context::Background());
    std::thread canceller([dcancel = dcancel] { dcancel(); });
    for (int k = 0; k < 100; ++k) {
      bool hasErr = static_cast<bool>(d.Err());
      if (hasErr && !d.Done()) ++errWithoutDone;
    }
    canceller.join();
  }
  EXPECT_EQ(notDone, 0);
  EXPECT_EQ(errWithoutDone, 0);
}

TEST(Context, HugeTimeoutMeansNoDeadlineSoon) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), ctx::Clock::duration::max());
  EXPECT_FALSE(c.Done());
  ASSERT_TRUE(c.Deadline().has_value());
  EXPECT_GT(*c.Deadline(), ctx::Clock::now() + 24h);
  cancel();
}

}  // namespace race

// The process-wide sentinels stay usable while the process exits: the timer
// thread and threads that were never joined still end contexts then.
std::atomic<bool> g_probe_exit{false};
void ProbeAfterStaticTeardown() {
  if (!g_probe_exit) return;
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  auto [d, dcancel] = ctx::WithTimeout(ctx::Context::Background(), 1ms);
  d.Wait();
  std::string got = c.Err().Message() + "|" + d.Err().Message();
  std::fprintf(stderr, "%s\n", got.c_str());
  std::_Exit(got == "context canceled|context deadline exceeded" ? 0 : 3);
}
// Registered before any ordinary static is built, so it runs after all of them are destroyed.
__attribute__((constructor(101))) void RegisterExitProbe() { std::atexit(ProbeAfterStaticTeardown); }

void ExitWithLateDeadline() {
  g_probe_exit = true;
  // A deadline that fires while statics are being destroyed.
  auto* late = new std::pair<ctx::Context, ctx::CancelFunc>(ctx::WithTimeout(ctx::Context::Background(), 5ms));
  (void)late;
  std::exit(0);
}

TEST(ContextExit, SentinelsOutliveStaticTeardown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithLateDeadline(), ::testing::ExitedWithCode(0), "context canceled.context deadline exceeded");
}

}  // namespace
