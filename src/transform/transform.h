#pragma once

// Package transform: the computation engine of charts and analyses.
//
// ApplyDetailed turns one table and one Spec into the small aggregated table a
// chart draws: filter, bin, period, group, aggregate, sort and top-N cut with
// an optional residual group, together with the counts behind every
// aggregated cell. The stages work on views of the input table (row-index
// lists and derived columns); the input is never copied or changed.
//
// Messages of the run's own checks begin "transform: "; filter messages begin
// with the failing node's path ("filter.all[1].value: ..."), bin messages
// with "bin".
//
// Every function is a pure function of its arguments, except that
// NormalizeFilterNumbers and ApplyDetailed rewrite the numbers of the given
// filter tree in place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "jsonx/value.h"
#include "parser/table.h"
#include "transform/kernels.h"

namespace orvinta::transform {

// The default text of a JSON value, as %v shows it in filter messages and
// descriptions: a text as it is, true or false, a number read from a document
// as its literal and a number made from a double in the default text of
// numbers, a list as "[" its items' texts separated by spaces "]", an object
// as "{" key:value pairs separated by spaces "}", and null as "null". Deep
// nesting is walked without recursion.
std::string FormatValue(const jsonx::Value& v);

// ---- Row filters ----

// Limits of a filter tree: nodes below the root at most this deep (the root is
// level 0), and at most this many leaves.
inline constexpr int kMaxFilterDepth = 3;
inline constexpr int kMaxFilterLeaves = 12;
// Items of the value list of "in" and "not_in".
inline constexpr size_t kMaxFilterInItems = 20;

// One node of a row filter: exactly one of a non-empty All, a non-empty Any,
// Not, or the leaf pair Column and Op. A leaf compares the cell of Column
// with Value by Op, one of "eq", "ne", "in", "not_in", "lt", "le", "gt", "ge",
// "between", "is_null", "not_null"; Value is as the strict JSON reader gives
// it (null when absent).
//
// A plain value type: copies are deep, and destroying a deep tree does not
// recurse.
struct Filter {
  std::vector<Filter> All;
  std::vector<Filter> Any;
  std::unique_ptr<Filter> Not;
  std::string Column;
  std::string Op;
  jsonx::Value Value;

  Filter() = default;
  Filter(const Filter& other);
  Filter& operator=(const Filter& other);
  Filter(Filter&&) noexcept = default;
  Filter& operator=(Filter&&) noexcept = default;
  ~Filter();

  // Whether row of t matches. Requires a validated tree (ValidateFilter);
  // never fails. A leaf whose column is missing from t is false, whatever
  // its op.
  bool Match(const parser::Table& t, size_t row) const;

  // The readable form: "(a AND b)", "(a OR b)", "NOT a", "x between 1 and 5",
  // "x is null", "x is not null", "column op value" with values in their
  // default text ("region in [North South]").
  std::string Describe() const;
};

// Checks a filter tree against a table: shape, depth, leaf count, columns,
// ops and values, in depth-first order; the first failure is the error, its
// text naming the node's path from "filter".
base::Expected<void> ValidateFilter(const Filter& f, const parser::Table& t);

// Rewrites every value and list item that is a number representable as a
// finite double into that double, in place. Other values stay as they are.
// Call before ValidateFilter and Match.
void NormalizeFilterNumbers(Filter& f);

// The positions of the rows of t that f matches, in order: Match of every
// row, with the tree compiled once as the filter stage of ApplyDetailed runs
// it. Requires a tree that ValidateFilter accepted for t.
std::vector<size_t> MatchingRows(const Filter& f, const parser::Table& t);

// ---- Bins and calendar periods ----

inline constexpr int64_t kDefaultBinSteps = 20;
inline constexpr int64_t kMaxBinSteps = 50;

// Equal-width intervals over a number column, as the text column
// "bin_<Column>" appended to the table. Steps 0 means kDefaultBinSteps; Min
// and Max, when given, bound the range (values beyond get "< lo" and "≥ hi").
struct Bin {
  std::string Column;
  int64_t Steps = 0;
  std::optional<double> Min;
  std::optional<double> Max;
};

// Checks a bin request against a table; messages begin with prefix.
base::Expected<void> ValidateBin(const Bin& b, std::string_view prefix, const parser::Table& t);

// A date column replaced by month ("YYYY-MM") or quarter ("YYYY-Qn") labels of
// its dates in UTC.
struct Period {
  std::string Column;
  std::string Grain;
};

// True for "month" and "quarter" only.
bool ValidPeriodGrain(std::string_view grain) noexcept;

// The period label of t read in its own zone: "%d-Q%d" for "quarter", and
// "YYYY-MM" for any other grain (callers validate the grain).
std::string PeriodLabel(const base::Time& t, std::string_view grain);

// The instant of a text that the date reader (parser::TryParseDate) accepts:
// whole seconds since 1970-01-01T00:00:00Z and the nanoseconds after them,
// a plain "YYYY-MM-DD" text read in place as the engine's hot loops need.
// False for any other text; the text is not trimmed.
bool DateInstant(std::string_view text, int64_t& seconds, int32_t& nanos);

// ---- Grouping and aggregation ----

// One aggregate: Op is one of "count", "count_valid", "sum", "avg", "min",
// "max", "ratio_of_sums"; Den only for "ratio_of_sums".
struct Agg {
  std::string Column;
  std::string Op;
  std::string Den;

  // The output column name: "count", "count_valid_<col>",
  // "ratio_<col>_<den>", else "<op>_<col>". Works on any op text.
  std::string Name() const;
  // The readable form: "count()", "ratio_of_sums(<col>, <den>)", else
  // "<op>(<col>)".
  std::string Display() const;
};

// One sort key of the output rows.
struct SortRule {
  std::string Field;
  bool Desc = false;
};

// A transformation of a table. A Spec that sets none of Filter, Bin, Period,
// GroupBy, Aggs, Sort and Limit passes the table through (Other alone does
// not count).
struct Spec {
  std::optional<::orvinta::transform::Filter> Filter;
  std::optional<::orvinta::transform::Bin> Bin;
  std::optional<::orvinta::transform::Period> Period;
  std::vector<std::string> GroupBy;
  std::vector<Agg> Aggs;
  std::vector<SortRule> Sort;
  int64_t Limit = 0;
  bool Other = false;
};

// The counts behind one aggregated cell.
struct CellStats {
  int64_t Rows = 0;      // rows of the group
  int64_t NValid = 0;    // finite numbers used; complete pairs for ratio_of_sums
  int64_t NMissing = 0;  // null cells; rows without a complete pair for ratio_of_sums
  bool Available = false;
  friend bool operator==(const CellStats&, const CellStats&) = default;
};

// The outcome of the filter stage.
struct Sample {
  int64_t Total = 0;
  int64_t Included = 0;
  int64_t Excluded = 0;
  std::string Filter;  // Describe of the filter
  friend bool operator==(const Sample&, const Sample&) = default;
};

// What a top-N cut kept.
struct Coverage {
  int64_t TotalGroups = 0;
  int64_t ShownGroups = 0;  // output rows, the residual row included
  bool Other = false;
  std::string OtherLabel;
  int64_t OtherGroups = 0;
  int64_t TotalRows = 0;  // rows of all groups
  int64_t ShownRows = 0;  // rows the output rows stand for
  friend bool operator==(const Coverage&, const Coverage&) = default;
};

struct DetailedOutput {
  // One column per groupBy column (name and type after the bin and period
  // stages), then one "number" column per aggregate named by Agg::Name; one
  // row per group; no inference. For a pass-through Spec, the input table.
  parser::Table Table;
  // Parallel to the output rows: one CellStats per aggregate, in Aggs order.
  std::vector<std::vector<CellStats>> AggStats;
  std::optional<::orvinta::transform::Sample> Sample;      // exactly when there is a filter
  std::optional<::orvinta::transform::Coverage> Coverage;  // exactly when the limit cut groups
  int64_t NullKeyRows = 0;  // rows left out of grouping for a null key cell
};

// Runs spec on t. The filter's numbers are normalised in place; nothing else
// of spec or t changes. Errors: the filter's and the bin's validation
// messages unchanged, the run's own checks ("transform: ..."), and aggregate
// failures ("transform: aggregate <name> in group <label>: <cause>", the
// cause wrapped).
//
// Safe to call from several threads at once on one shared table: a run only
// reads t and keeps all its state in its own call. Each concurrent call needs
// its own spec, since the filter's numbers are rewritten in place.
base::Expected<DetailedOutput> ApplyDetailed(const parser::Table& t, Spec& spec);

}  // namespace orvinta::transform
