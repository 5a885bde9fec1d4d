// The sort of a number column's values against a plain comparison sort.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "profile/internal/descriptives.h"

namespace orvinta::profile::internal {
namespace {

// Ascending, -0 before 0, compared by bits so that a wrong order of the two
// shows.
std::vector<uint64_t> plainSort(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  });
  std::vector<uint64_t> bits;
  for (double x : v) bits.push_back(std::bit_cast<uint64_t>(x));
  return bits;
}

std::vector<uint64_t> sorted(const std::vector<double>& v) {
  base::BigVector<double> values(v.begin(), v.end());
  SortScratch scratch;
  sortFinite(values, scratch);
  std::vector<uint64_t> bits;
  for (double x : values) bits.push_back(std::bit_cast<uint64_t>(x));
  return bits;
}

TEST(SortFinite, EqualsAComparisonSort) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal(500, 120);
  std::uniform_real_distribution<double> unit(0, 1);
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::string name;
    std::vector<double> values;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, size_t n, auto&& value) {
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) v.push_back(value(i));
    cases.push_back({std::move(name), std::move(v)});
  };
  add("normal", 20000, [&](size_t) { return normal(rng); });
  add("unit", 20000, [&](size_t) { return unit(rng); });
  add("two decimals", 20000, [&](size_t) { return std::floor(unit(rng) * 1000) / 100; });
  add("signs, zeros and extremes", 20000, [&](size_t i) {
    const double pool[] = {-0.0, 0.0, -1e308, 1e308, tiny, -tiny, -2.5, 3};
    return i % 3 == 0 ? pool[i % 8] : normal(rng) - 500;
  });
  // Values that agree in their high bits, in runs of every length around
  // the one that insertion takes, and in one run of them all.
  for (size_t run : {31, 32, 33, 40, 5000}) {
    add("runs of " + std::to_string(run), 10000, [&](size_t i) {
      const double base = 1.0 + static_cast<double>(i / run);
      return base + static_cast<double>((i * 7919) % run) * 0x1p-40;
    });
  }
  add("one narrow range", 10000,
      [&](size_t i) { return 1.0 + static_cast<double>((i * 7919) % 10000) * 0x1p-45; });
  add("falling", 10000, [&](size_t i) { return -static_cast<double>(i); });
  add("one value", 1, [&](size_t) { return 4.0; });
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(c.values), plainSort(c.values)) << c.name;
  }
}

// The type-7 quantile of sorted x.
double quantile7(const std::vector<double>& x, double p) {
  const double h = p * static_cast<double>(x.size() - 1);
  const size_t i = static_cast<size_t>(std::floor(h));
  if (i >= x.size() - 1) return x.back();
  return (h - std::floor(h)) * x[i + 1] + (1 - (h - std::floor(h))) * x[i];
}

// A large sort takes the turn and is shared by the threads that wait for
// it: its buckets come from a sample of the keys, so that values crowded
// into one bucket, outliers beyond the sample and runs of one value all
// matter. Quartiles, the median deviation and the distinct count must be
// those of a plain sort, with the turn and without it, on any number of
// threads.
TEST(ApplyDescriptives, LargeSortsEqualAPlainSort) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(500, 120);
  std::uniform_real_distribution<double> unit(0, 1);
  constexpr size_t n = kTurnValues + 4321;
  struct Case {
    std::string name;
    std::vector<double> values;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto&& value) {
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) v.push_back(value(i));
    cases.push_back({std::move(name), std::move(v)});
  };
  add("normal, both signs", [&](size_t) { return normal(rng) * 1000 - 400000; });
  add("two decimals", [&](size_t) { return std::floor(unit(rng) * 100000) / 100; });
  add("signs, zeros and extremes", [&](size_t i) {
    const double pool[] = {-0.0, 0.0, -1e308, 1e308, 5e-324, -5e-324, -2.5, 3};
    return i % 3 == 0 ? pool[i % 8] : normal(rng) - 500;
  });
  // Outliers that the sample misses, on both sides of a crowd.
  add("a crowd and far outliers", [&](size_t i) {
    if (i == n / 3) return -1e300;
    if (i == n / 2) return 1e300;
    return 1.0 + static_cast<double>((i * 7919) % 5000) * 0x1p-40;
  });
  add("one value but one", [&](size_t i) { return i == 777 ? 2.0 : 1.0; });
  add("one value in most, many in the rest",
      [&](size_t i) { return i % 4 != 0 ? 7.0 : normal(rng); });
  add("falling", [&](size_t i) { return -static_cast<double>(i) * 0.5; });
  for (const Case& c : cases) {
    std::vector<double> sorted = c.values;
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
      return a < b || (a == b && std::signbit(a) && !std::signbit(b));
    });
    int64_t distinct = 1;
    for (size_t i = 1; i < n; ++i) {
      distinct += std::bit_cast<uint64_t>(sorted[i]) != std::bit_cast<uint64_t>(sorted[i - 1]);
    }
    const double median = quantile7(sorted, 0.5);
    std::vector<double> dev;
    for (double x : sorted) dev.push_back(std::fabs(x - median));
    std::sort(dev.begin(), dev.end());
    for (size_t threads : {1, 2, 8}) {
      for (bool shared : {false, true}) {
        base::ScopedThreadCount count(threads);
        SortTurn turn;
        SortScratch scratch;
        if (shared) scratch.turn = &turn;
        base::BigVector<double> work;
        const Descriptives d = applyDescriptives(c.values, work, scratch);
        SCOPED_TRACE(c.name + (shared ? ", shared" : "") + " on " + std::to_string(threads));
        EXPECT_EQ(d.Distinct, distinct);
        EXPECT_EQ(d.Q1, quantile7(sorted, 0.25));
        EXPECT_EQ(d.Median, median);
        EXPECT_EQ(d.Q3, quantile7(sorted, 0.75));
        EXPECT_EQ(d.MAD, quantile7(dev, 0.5));
      }
    }
  }
}

// A call of the holder's shared work that throws reaches the holder alone:
// the threads that help while they wait for the turn go on, no call begins
// after it, and the turn serves the next holders.
TEST(SortTurn, AFailedCallOfSharedWorkReachesTheHolderAlone) {
  for (size_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    base::ScopedThreadCount count(threads);
    SortTurn turn;
    turn.Take();
    std::atomic<int> took{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t) {
      waiters.emplace_back([&] {
        turn.Take();
        took.fetch_add(1);
        turn.Give();
      });
    }
    std::atomic<size_t> calls{0};
    std::string caught;
    try {
      turn.Share(2000, [&](size_t i) {
        calls.fetch_add(1);
        if (i == 1) throw std::runtime_error("call 1 failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    turn.Give();
    for (std::thread& w : waiters) w.join();
    EXPECT_EQ(caught, "call 1 failed");
    EXPECT_EQ(took.load(), 3);
    EXPECT_LT(calls.load(), 1000u);
  }
}

}  // namespace
}  // namespace orvinta::profile::internal
