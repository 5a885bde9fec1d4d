#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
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
