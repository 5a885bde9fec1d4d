#pragma once

// The chart builders: one choice of the selection (which columns, which
// aggregate) as a plan. Each builder decides the mark, the orientation of
// bars, a top-N cut with a residual group and the binning of numbers from
// the profile of the columns involved, writes raw column names into the
// "field" members and escapes nothing. Every field a spec names is a column
// of its transform's output. Builders never fail and build every value
// afresh.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "plan/plan.h"
#include "profile/profile.h"
#include "transform/transform.h"

namespace orvinta::heuristics {

// Most groups for a pie.
inline constexpr int64_t kMaxPieGroups = 6;
// Most groups for a plain count bar; above it counts get the top-N variant.
inline constexpr int64_t kMaxPlainCountGroups = 10;
// Most groups for vertical sum or average bars with short labels.
inline constexpr int64_t kMaxVerticalValueGroups = 10;
// Most distinct values for vertical value frequencies.
inline constexpr int64_t kMaxVerticalFrequencyValues = 10;
// Most runes of a top value that still counts as a short label.
inline constexpr size_t kMaxShortLabelRunes = 15;
// Above it, count bars turn horizontal.
inline constexpr int64_t kMaxVerticalCountGroups = 30;
// Above it, sum and average bars get the top-N variant.
inline constexpr int64_t kMaxUncutValueGroups = 30;
// Above it, value frequencies are binned.
inline constexpr int64_t kMaxUnbinnedValues = 30;
// Groups kept by the top-N variant; the rest are pooled into one residual row.
inline constexpr int64_t kTopNGroups = 20;
// Bins of binned value frequencies.
inline constexpr int64_t kFrequencyBins = 20;

// The row count, a sum and an average.
transform::Agg countAgg();
transform::Agg sumAgg(std::string_view measure);
transform::Agg avgAgg(std::string_view measure);

// The row count of a chart grouped by k. The count's output column is named
// "count", which would collide with a grouping column of that name; there
// the rows are counted as the cells of k that are not null (count_valid):
// the same numbers, since grouping leaves out the rows whose k is null and
// every other cell of k counts (a number column holds only finite
// numbers). The value channel of such a count is titled kRowCountTitle:
// its axis reads as a count, and its tooltip entry stays apart from the
// one of k, whose title is "count" too.
transform::Agg rowCount(std::string_view k);
inline constexpr std::string_view kRowCountTitle = "count of rows";

// One piece of a chart title: a literal text, or a column name that may be
// shortened.
struct titlePiece {
  std::string_view text;
  bool name = false;
};
inline titlePiece named(std::string_view column) { return {column, true}; }

// The pieces joined. A whole of more than plan::kMaxTitleRunes runes (the
// budget of a page title, which a heuristic page takes from its first
// chart) gets its column names shortened, the longest first, each to whole
// runes followed by "…", until it holds exactly that many; the literal
// pieces stay whole. Titles that fit are the plain join.
std::string fitTitle(std::initializer_list<titlePiece> pieces);

// The plain count bar of k: vertical, unsorted; count is the aggregate
// that counts its rows.
plan::Plan barCount(std::string_view k, const transform::Agg& count = countAgg());

// A bar chart of agg by k, bars sorted by their value, largest first;
// horizontal puts the categories on y; topN keeps the kTopNGroups largest
// groups and pools the rest into one residual row.
plan::Plan barVariant(std::string_view title, std::string_view k, bool horizontal, bool topN,
                      const transform::Agg& agg);

// The count by k: the plain bar up to kMaxPlainCountGroups groups, then the
// vertical top-N variant, horizontal above kMaxVerticalCountGroups.
plan::Plan topnBarCount(const profile::ColumnProf& k, const transform::Agg& count = countAgg());

// The sum of m by k: a pie for at most kMaxPieGroups groups of a measure
// with a minimum of at least 0 and a maximum above 0, else bars.
plan::Plan catNumber(const profile::ColumnProf& k, const profile::ColumnProf& m);

// The average of m by k, as bars.
plan::Plan catAverage(const profile::ColumnProf& k, const profile::ColumnProf& m);

// Whether a listed top value of k has more than kMaxShortLabelRunes runes.
bool longLabels(const profile::ColumnProf& k);

// A line of agg over the raw date values of t, ascending.
plan::Plan lineByDate(std::string_view t, const transform::Agg& agg, std::string_view title);

// A line of op over the calendar periods of grain of t; measure empty for
// the row count.
plan::Plan periodCut(std::string_view t, std::string_view measure, std::string_view op,
                     std::string_view grain);

// The count of the values of v (rowCount of its grouping column):
// vertical bars up to kMaxVerticalFrequencyValues distinct values,
// horizontal up to kMaxUnbinnedValues, then kFrequencyBins bins.
plan::Plan valueFrequencies(const profile::ColumnProf& v);

// The points of y against x, over the table's rows unchanged.
plan::Plan scatter(std::string_view x, std::string_view y);

// The duplicate signature of a plan: each grouping column followed by ",",
// then per aggregate its op, ":", its column and ",", then, with a period,
// "period:", the grain, ":" and the column. Unescaped.
std::string groupBySig(const plan::Plan& p);

}  // namespace orvinta::heuristics
