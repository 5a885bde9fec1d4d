#pragma once

// Descriptive statistics of the finite numbers of one column.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "profile/internal/big_alloc.h"

namespace orvinta::profile::internal {

struct Descriptives {
  std::optional<double> Mean, Median, Q1, Q3, StdDev, IQR, MAD;
  // Distinct values by bit pattern (so 0 and -0 are two), which for finite
  // numbers is distinctness of their shortest decimal texts.
  int64_t Distinct = 0;
};

// Buffers of the sort, kept between columns.
struct SortScratch {
  BigBuffer<uint64_t> keys, tmp;
};

// The statistics of values (finite numbers, in row order). values is left in
// ascending order. No value at all gives only Distinct 0.
Descriptives applyDescriptives(BigVector<double>& values, SortScratch& scratch);

// The type-7 quantile at p of ascending values: x[i] + f-interpolation with
// h = p * (n - 1); NaN when there are none.
double quantileType7(std::span<const double> sorted, double p);

// Sorts finite numbers ascending (-0 before 0) in linear time.
void sortFinite(BigVector<double>& values, SortScratch& scratch);

}  // namespace orvinta::profile::internal
