#pragma once

// The numeric kernels and cell keys of the computation engine: the default
// text of a value, the mean and ratio kernels over table columns, the
// whole-row key and the order of cells.
//
// Every function is pure and safe to call from any thread on shared tables.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "parser/table.h"

namespace orvinta::transform {

// The default text of a cell, the one text form of a cell wherever cells meet
// text (group labels, filter descriptions, the order of cells of different
// kinds, %v in messages): a text as it is, "true" or "false", a number in the
// shortest form that reads back (plain for decimal exponents -4 to 5, else
// d.ddde±XX; "-0", "NaN", "+Inf", "-Inf"), and "null" for a null cell.
std::string FormatValue(const parser::Cell& c);
void AppendValue(std::string& out, const parser::Cell& c);
// The default text of a list of cells: "[", the cells' texts separated by
// single spaces, "]".
std::string FormatValues(std::span<const parser::Cell> cells);

// The mean of the values by recursive halving, which keeps the mean of
// finite values finite however large they are. NaN for an empty list.
double MeanOf(std::span<const double> values) noexcept;

// The pooled ratio sum(num) / sum(den) over the complete pairs of two number
// columns (rows where both cells are finite numbers), computed on scaled
// values so that no partial sum overflows.
struct RatioOfSumsResult {
  int64_t Pairs = 0;  // complete pairs; 0 when a column is missing
  bool Ok = false;    // false without pairs, for a zero denominator sum or a non-finite ratio
  double Ratio = 0;   // 0 unless Ok
};
struct RatioOfSumsDetail {
  int64_t Pairs = 0;
  bool Ok = false;
  double Ratio = 0;
  double NumSum = 0;  // the true numerator sum; may be infinite when Ok
  double DenSum = 0;  // the true denominator sum
};
// Columns are found by exact name, first match.
RatioOfSumsResult RatioOfSums(const parser::Table& t, std::string_view num, std::string_view den);
RatioOfSumsDetail RatioOfSumsDetailed(const parser::Table& t, std::string_view num,
                                      std::string_view den);

// The mean of a value column weighted by a weight column over the rows where
// both cells are finite numbers. A negative weight anywhere fails the whole
// computation (Ok false; Pairs then counts the other pairs), as do all-zero
// weights and a non-finite result.
struct WeightedMeanResult {
  int64_t Pairs = 0;
  bool Ok = false;
  double Mean = 0;  // 0 unless Ok
};
WeightedMeanResult WeightedMean(const parser::Table& t, std::string_view value,
                                std::string_view weight);

// The whole-row key: the self-delimiting encodings of all cells in order.
// Two rows have equal keys exactly when they have the same number of cells
// and cell by cell the same kind and value (numbers by bit pattern, -0 equal
// to 0). Null is "z", booleans "bt"/"bf", a number "f" and 16 lower-case hex
// digits of its bits, a text "s<byte length>:<text>".
std::string EncodeRowKey(parser::RowView row);
// The same, appended to out (reuse one buffer over many rows).
void AppendRowKey(std::string& out, parser::RowView row);

// The bits a number is keyed by: -0 as 0, NaN keeping its bits.
inline uint64_t KeyBits(double v) noexcept { return v == 0 ? 0 : std::bit_cast<uint64_t>(v); }

// Cells equal as group and whole-row keys, exactly when their key encodings
// are equal: same kind; numbers by KeyBits; texts by bytes; booleans by value.
inline bool SameKeyCell(const parser::Cell& a, const parser::Cell& b) noexcept {
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case parser::CellKind::kNull:
      return true;
    case parser::CellKind::kBool:
      return a.Bool() == b.Bool();
    case parser::CellKind::kNumber:
      return KeyBits(a.Number()) == KeyBits(b.Number());
    case parser::CellKind::kText:
      return a.Text() == b.Text();
  }
  return false;
}

// The order of cells: -1, 0 or 1. Null first; numbers by value (NaN equal to
// every number); texts byte by byte; false before true; cells of different
// kinds by their default texts, byte by byte.
int CompareValues(const parser::Cell& a, const parser::Cell& b);

}  // namespace orvinta::transform
