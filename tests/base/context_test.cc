/*
 * Tests Context cancellation, deadlines, Sleep and OnCancel. Cancelling a context reaches the
 * contexts derived from it but not its parent. A derived deadline never extends the inherited one.
 * Sleep returns early with the context's error. An OnCancel callback runs once, is dropped when
 * its handle is destroyed, and runs at once if the context is already done.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvinta::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsOnly) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  // A timeout child is still cancelled through its parent chain, well before its hour runs out.
  Context grandchild = child.WithTimeout(1h);
  EXPECT_FALSE(grandchild.Done());

  child.Cancel();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));

  parent.Cancel();
  Context late = parent.WithCancel();  // made after the parent was cancelled
  EXPECT_TRUE(late.Done());
  // Background is not cancellable: Cancel on it leaves it not done.
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineIsInheritedAndOnlyShortened) {
  Context outer = Context::Background().WithTimeout(20ms);
  // An hour is longer than the outer 20 ms, so inner keeps the outer deadline.
  Context inner = outer.WithTimeout(1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());

  auto start = Clock::now();
  auto slept = inner.Sleep(10s);
  // The 5 s bound only shows that the 10 s sleep ended early, with slack for slow machines.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(slept.error().Message(), "context deadline exceeded");
}

TEST(Context, SleepIsInterruptedByCancel) {
  Context ctx = Context::Background().WithCancel();
  // The lambda holds a copy of ctx, and Cancel through that copy wakes the sleep on the original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto slept = ctx.Sleep(10s);
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(ErrCanceled()));
  EXPECT_TRUE(Context::Background().Sleep(1ms).has_value());
}

TEST(Context, OnCancelRunsOnceAndUnregisters) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  auto kept = ctx.OnCancel([&calls] { ++calls; });
  {
    // The handle is destroyed before Cancel, so its +100 never counts.
    auto dropped = ctx.OnCancel([&calls] { calls += 100; });
  }
  ctx.Cancel();
  // The second Cancel does not run the kept callback again, so the count stays 1.
  ctx.Cancel();
  EXPECT_EQ(calls.load(), 1);
  auto after = ctx.OnCancel([&calls] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace orvinta::base
