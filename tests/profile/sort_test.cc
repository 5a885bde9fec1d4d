// The sort of a number column's values against a plain comparison sort.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace orvinta::profile::internal
