#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"

namespace orvinta::base {
namespace {

TEST(ParseThreadCount, Texts) {
  struct Case {
    std::string_view text;
    size_t want;  // 0: refused
  };
  const Case cases[] = {
      {"1", 1},     {"8", 8},
      {"256", 256}, {"007", 7},
      {"0", 0},     {"257", 0},
      {"", 0},      {"-1", 0},
      {"+2", 0},    {" 2", 0},
      {"2 ", 0},    {"2x", 0},
      {"1e2", 0},   {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    auto n = ParseThreadCount(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(n.has_value()) << c.text;
      EXPECT_EQ(n.error().Message(), "ORVINTA_THREADS=" + Quote(c.text) +
                                         " is not a thread count — give a whole number from 1 "
                                         "to 256");
    } else {
      ASSERT_TRUE(n.has_value()) << c.text;
      EXPECT_EQ(*n, c.want) << c.text;
    }
  }
}

TEST(ParallelFor, EveryIndexOnceAtEveryCount) {
  for (size_t threads : {1, 2, 3, 8, 32}) {
    ScopedThreadCount scoped(threads);
    EXPECT_EQ(ThreadCount(), threads);
    for (size_t n : {0, 1, 2, 7, 1000}) {
      std::vector<std::atomic<int>> seen(n);
      ParallelFor(n, [&](size_t i) { seen[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(seen[i].load(), 1) << threads << " " << n << " " << i;
    }
  }
}

TEST(ParallelFor, OneThreadRunsOnTheCallerInOrder) {
  ScopedThreadCount scoped(1);
  std::vector<size_t> order;
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  ParallelFor(100, [&](size_t i) {
    order.push_back(i);
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  ASSERT_EQ(order.size(), 100u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(elsewhere);
}

// Loops inside loops, and loops started by several threads at once, all
// finish although they share the workers.
TEST(ParallelFor, NestedAndConcurrentLoopsFinish) {
  ScopedThreadCount scoped(4);
  std::atomic<size_t> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      ParallelFor(20, [&](size_t) {
        ParallelFor(50, [&](size_t) { total.fetch_add(1, std::memory_order_relaxed); });
      });
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(total.load(), 6u * 20u * 50u);
}

// A call that throws fails its loop at every count, nested or not: the
// caller gets that very exception only once no call is running any more,
// the calls not yet begun are left out, and the pool serves the next loop.
TEST(ParallelFor, TheFirstExceptionReachesTheCallerOnceEveryCallHasLeft) {
  struct Case {
    std::string_view name;
    size_t outer, inner;  // inner 0: a flat loop
  };
  const Case cases[] = {{"flat", 2000, 0}, {"nested", 64, 20}};
  for (size_t threads : {1, 2, 8}) {
    ScopedThreadCount scoped(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(threads));
      const size_t calls = c.outer * std::max<size_t>(c.inner, 1);
      std::atomic<size_t> begun{0}, running{0};
      // Every call but the one at index 1 (of the first inner loop) takes a
      // while, so that others are running when that one throws.
      auto call = [&](size_t i) {
        begun.fetch_add(1);
        running.fetch_add(1);
        if (i == 1) {
          running.fetch_sub(1);
          throw std::runtime_error("call 1 failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running.fetch_sub(1);
      };
      std::string caught;
      size_t runningAtCatch = 0;
      try {
        if (c.inner == 0) {
          ParallelFor(c.outer, call);
        } else {
          ParallelFor(c.outer, [&](size_t o) {
            ParallelFor(c.inner, [&](size_t i) { call(o == 0 ? i : i + 2); });
          });
        }
      } catch (const std::runtime_error& e) {
        runningAtCatch = running.load();
        caught = e.what();
      }
      EXPECT_EQ(caught, "call 1 failed");
      EXPECT_EQ(runningAtCatch, 0u);
      if (threads == 1) {
        EXPECT_EQ(begun.load(), 2u);  // in index order, the second throws
      } else {
        EXPECT_LT(begun.load(), calls / 2);
      }
      std::vector<std::atomic<int>> seen(100);
      ParallelFor(seen.size(), [&](size_t i) { seen[i].fetch_add(1); });
      for (const std::atomic<int>& s : seen) ASSERT_EQ(s.load(), 1);
    }
  }
}

TEST(ScopedLoopFailure, LoopsOfTwoOrMoreFailAsIfOutOfMemory) {
  for (size_t threads : {1, 2, 8}) {
    ScopedThreadCount scoped(threads);
    std::vector<std::atomic<int>> seen(3);
    {
      ScopedLoopFailure failing;
      EXPECT_THROW(ParallelFor(seen.size(), [&](size_t i) { seen[i].fetch_add(1); }),
                   std::bad_alloc);
      EXPECT_EQ(seen[1].load(), 0) << threads;
      ParallelFor(1, [&](size_t i) { seen[i].fetch_add(1); });
    }
    EXPECT_GE(seen[0].load(), 1) << threads;
    ParallelFor(seen.size(), [&](size_t i) { seen[i].fetch_add(1); });
    EXPECT_EQ(seen[1].load(), 1) << threads;
  }
}

TEST(ParallelChunks, RangesCoverTheWholeInOrder) {
  struct Case {
    size_t n, chunk, want;
  };
  const Case cases[] = {{0, 4, 0}, {1, 4, 1}, {4, 4, 1}, {5, 4, 2}, {9, 3, 3}, {10, 0, 10}};
  for (size_t threads : {1, 8}) {
    ScopedThreadCount scoped(threads);
    for (const Case& c : cases) {
      ASSERT_EQ(ChunkCount(c.n, c.chunk), c.want) << c.n << "/" << c.chunk;
      std::vector<std::pair<size_t, size_t>> ranges(c.want);
      ParallelChunks(c.n, c.chunk, [&](size_t k, size_t b, size_t e) { ranges[k] = {b, e}; });
      size_t at = 0;
      for (const auto& [b, e] : ranges) {
        EXPECT_EQ(b, at);
        EXPECT_GT(e, b);
        at = e;
      }
      EXPECT_EQ(at, c.n);
    }
  }
}

}  // namespace
}  // namespace orvinta::base
