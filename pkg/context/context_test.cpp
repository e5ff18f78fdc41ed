#include "pkg/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
