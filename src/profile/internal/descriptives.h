#pragma once

// Descriptive statistics of the finite numbers of one column.

#include <cstdint>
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
};

// The statistics of values (finite numbers, in row order), which serve as
// working space and are left in an unspecified order. No value at all gives
// only Distinct 0.
Descriptives applyDescriptives(base::BigVector<double>& values, SortScratch& scratch);

// Sorts finite numbers ascending (-0 before 0) in linear time.
void sortFinite(base::BigVector<double>& values, SortScratch& scratch);

}  // namespace orvinta::profile::internal
