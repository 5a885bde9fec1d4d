#pragma once

// Descriptive statistics of the finite numbers of one column.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/big_alloc.h"

namespace orvinta::profile::internal {

struct Descriptives {
  std::optional<double> Mean, Median, Q1, Q3, StdDev, IQR, MAD;
  // Distinct values by bit pattern (so 0 and -0 are two), which for finite
  // numbers is distinctness of their shortest decimal texts.
  int64_t Distinct = 0;
};

// Buffers of the sort, kept between columns.
struct SortScratch {
  base::BigBuffer<uint64_t> keys;
  // Shared by the threads of one profile, when set: a sort of at least
  // kTurnValues numbers holds it, and gives its buffers back before letting
  // go, so that the threads together hold the room of one large sort only.
  std::mutex* turn = nullptr;
};

inline constexpr size_t kTurnValues = size_t{1} << 16;

// The statistics of values (finite numbers, in row order). When they must be
// sorted they are copied into work first, unless they lie there already;
// work is left in an unspecified order. No value at all gives only
// Distinct 0.
Descriptives applyDescriptives(std::span<const double> values, base::BigVector<double>& work,
                               SortScratch& scratch);

// Sorts finite numbers ascending (-0 before 0) in linear time.
void sortFinite(base::BigVector<double>& values, SortScratch& scratch);

}  // namespace orvinta::profile::internal
