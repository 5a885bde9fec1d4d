#pragma once

// Building blocks of the kernels, shared inside the package and by its tests.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "parser/table.h"

namespace orvinta::transform::internal {

// True for a number cell that is neither NaN nor infinite.
bool finiteFloat(const parser::Cell& c) noexcept;

// Neumaier's compensated sum in list order.
double neumaierSum(std::span<const double> values) noexcept;

// One step of Neumaier's compensated summation: adds x to sum, carrying the
// lost low-order part in comp. The result of a run is sum + comp.
inline void neumaierAdd(double& sum, double& comp, double x) noexcept {
  double t = sum + x;
  if (std::fabs(sum) >= std::fabs(x)) {
    comp += (sum - t) + x;
  } else {
    comp += (x - t) + sum;
  }
  sum = t;
}

// The sequential state of neumaierSum, for values that arrive one by one.
struct NeumaierAcc {
  double sum = 0;
  double comp = 0;
  void add(double x) noexcept { neumaierAdd(sum, comp, x); }
  double result() const noexcept { return sum + comp; }
};

// The unweighted mean by recursive halving; NaN for an empty list.
double weightedMean(std::span<const double> values) noexcept;

// The mean of two halves with means m1 and m2, w being the first half's share.
double combineMeans(double m1, double m2, double w) noexcept;

struct ScaledRatio {
  bool ok = false;
  double ratio = 0;
  double scaledNum = 0;  // sum of num / maxNum
  double scaledDen = 0;  // sum of den / maxDen
  double maxNum = 0;     // largest |num|
  double maxDen = 0;     // largest |den|
};
// Requires lists of one length.
ScaledRatio ratioOfScaledDetailed(std::span<const double> nums, std::span<const double> dens);
// The ratio of ratioOfScaledDetailed, with its ok flag.
bool ratioOfScaled(std::span<const double> nums, std::span<const double> dens, double& ratio);

// The key encoding of one cell, appended to out.
void appendKeyValue(std::string& out, const parser::Cell& c);
std::string encodeKeyValue(const parser::Cell& c);

// The concatenated encodings of the cells at the given positions, in order.
std::string groupKey(parser::RowView row, std::span<const size_t> positions);

// Byte-wise order of two texts: -1, 0 or 1.
int compareStrings(std::string_view a, std::string_view b) noexcept;

// True for the null marker of a number column. The marker is a NaN, so the
// usual case costs one comparison.
inline bool isNullNumber(double v) noexcept {
  return v != v && parser::ColumnData::IsNullNumber(v);
}

}  // namespace orvinta::transform::internal
