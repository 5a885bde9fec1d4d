#pragma once

// The statistical building blocks of the executors, shared by the package's
// files and its tests.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/big_alloc.h"
#include "base/error.h"
#include "parser/table.h"
#include "results/results.h"

namespace orvinta::results::internal {

// The reasons and texts that more than one executor uses.
inline constexpr std::string_view kFewerThan2Pairs = "fewer than 2 complete observations";
inline constexpr std::string_view kConstantColumn = "constant column: correlation is undefined";
inline constexpr std::string_view kDiffNotRepresentable = "mean difference is not representable";
// Stability needs at least this many pairs.
inline constexpr size_t kMinStabilityPairs = 4;
// "period_diff" needs at least this many observations (2 in each half).
inline constexpr size_t kMinPeriodDiffObs = 4;

// The mean by halves: the means m1 of the first floor(n/2) values and m2 of
// the rest combine as m2 * (1 - h/n) + m1 * (h/n), or are m1 when they are
// equal, so that equal values have exactly their value as mean. NaN for no
// value.
double meanHalves(std::span<const double> values) noexcept;

// Pearson r of two lists of one length, leaving out the pair at position
// skip (none by default), computed on the lists scaled by their largest
// magnitudes. Returns the empty text and sets r, or the reason why r cannot
// be computed.
std::string_view pearson(std::span<const double> x, std::span<const double> y, double& r,
                         size_t skip = std::numeric_limits<size_t>::max());

// The 1-based ranks of the values in ascending order, ties sharing the
// average of their ranks, in the order of the input. Requires finite values.
base::BigVector<double> averageRanks(std::span<const double> values);

// Turns ranks = averageRanks(values) into the ranks of values without the
// one at position skip, in place (ranks[skip] is left as it is): the same
// numbers exactly as ranking the rest again.
void dropRank(std::span<const double> values, std::span<double> ranks, size_t skip) noexcept;

// Adds the leave-one-out stability of a correlation r to res: x and y are
// the raw pairs; u and v the lists r was computed on (x and y themselves, or
// their ranks for "spearman", which are changed in place).
void annotateStability(Result& res, std::span<const double> x, std::span<const double> y,
                       std::span<double> u, std::span<double> v, bool spearman, double r);

// The two-group comparison of a measure by a category.
struct GroupDiff {
  std::string reason;             // set when the difference cannot be computed
  std::vector<GroupStat> groups;  // A then B, by the bytes of their labels
  double diff = 0;                // mean(B) - mean(A)
  std::optional<double> g;        // Hedges g
  std::string effectReason;       // why there is no g
};
// Over the given rows of t, or over every row when rows is null. With ids,
// each row that is a valid pair gets the id of its label there (0 and 1 in
// order of first appearance, 2 for any further label); other rows are left.
GroupDiff groupDiff(const parser::Table& t, size_t measure, size_t group,
                    const std::span<const uint32_t>* rows, int8_t* ids = nullptr);
// The same over the given rows from the ids that groupDiff gave them, first
// and second being the labels of ids 0 and 1; rows of other ids are left out.
GroupDiff groupDiffOfIds(const parser::Table& t, size_t measure, std::span<const uint32_t> rows,
                         const int8_t* ids, std::string_view first, std::string_view second);

// The whole seconds since 1970-01-01T00:00:00Z of a text cell that, trimmed,
// reads as a date and is not the zero time (0001-01-01 at midnight UTC).
std::optional<double> dateValue(const parser::Cell& c);

// The period label of a date value (whole seconds, read in UTC) for a grain.
std::string periodLabel(double seconds, std::string_view grain, const Calendar* calendar);
// "%d-FQ%d": the fiscal year (named by the calendar year in which it starts)
// and quarter of a UTC year and month, fiscal years starting in month start.
std::string fiscalQuarterLabel(int64_t year, int month, int64_t start);
// The days since 1970-01-01 of the first day of the week of a day.
int64_t weekStart(int64_t days, const Calendar* calendar) noexcept;

// The lines of a grouped or period statistic.
struct Lines {
  std::vector<GroupStat> lines;
  int64_t sumN = 0;
  bool anyValue = false;
};
Lines groupsFromTransform(std::string_view agg, const transform::DetailedOutput& out);

base::Expected<Result> executeGroupStat(const parser::Table& t, const AnalysisItem& item,
                                        Result res);
base::Expected<Result> executePeriodStat(const parser::Table& t, const AnalysisItem& item,
                                         Result res);

}  // namespace orvinta::results::internal
