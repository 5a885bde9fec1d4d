#pragma once

// Package results: the catalog of statistical operations, the check and the
// execution of one requested analysis, and the registry of computed results.
//
// The model never computes: it plans analyses from the fixed catalog, each
// planned analysis is checked against its table (ValidateItem) and executed
// into a Result (ExecuteItem), and the results of a run are kept in a
// Registry whose JSON goes into prompts and the run artifact and against
// which narrative numbers are held.
//
// A statistic that cannot be computed is a Result with Available false and a
// Reason, never an error; errors are only broken requests. Messages of this
// layer begin "results: ", except the texts of ValidateItem, which go back to
// the model as they are.
//
// The catalog is built once and read-only afterwards, so Catalog, CatalogOps,
// ValidateItem and ExecuteItem may run concurrently, except that the last two
// normalise the numbers of the item's filter in place (one item must not be
// used from two threads at once). A Registry has no lock: it belongs to the
// run that fills it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "parser/table.h"
#include "transform/transform.h"

namespace orvinta::results {

// An operation name: one of "describe", "group_diff", "group_stat",
// "pearson", "period_diff", "period_stat", "ratio_of_sums", "spearman",
// "stratified_diff", "weighted_mean".
using Operation = std::string;

// "group_stat" lists at most this many groups, "period_stat" this many
// periods; counts and shares always cover all of them.
inline constexpr size_t kMaxListedGroups = 30;

// The internal column that carries each row's period label in "period_stat";
// a source table may not have a column of this name.
inline constexpr std::string_view kPeriodColumn = "__orvinta_period";

// One line of the catalog as the model is shown it.
struct CatalogEntry {
  Operation Op;
  std::string ColumnSig;    // "number, category (exactly 2 groups)", ...
  std::string Params;       // empty when the operation takes none
  std::string Description;  // one line
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The calendar that period statistics read. The run pipeline fills it from
// the data contract's calendar.
struct Calendar {
  std::string WeekStart;        // "sun" starts weeks on Sunday; anything else on Monday
  int64_t FiscalYearStart = 0;  // above 1: the month in which fiscal quarters start
  friend bool operator==(const Calendar&, const Calendar&) = default;
};

// One requested analysis.
struct AnalysisItem {
  Operation Op;
  std::string Dataset;                      // the dataset name, used in messages
  std::vector<std::string> Columns;         // in the positional order of the operation's signature
  std::string Agg;                          // "group_stat" and "period_stat" only
  std::string Grain;                        // "period_stat" only
  std::optional<transform::Filter> Filter;  // rows to keep before computing
  std::optional<::orvinta::results::Calendar> Calendar;  // for "period_stat"
};

// One group of a difference, one half of "period_diff", or one group or
// period line of "group_stat" and "period_stat" (whose Mean stays 0).
struct GroupStat {
  std::string Label;
  int64_t N = 0;
  double Mean = 0;
  std::optional<double> Value;  // the aggregate
  std::optional<double> Share;  // the share of the total
  friend bool operator==(const GroupStat&, const GroupStat&) = default;
};
constexpr auto JSONFields(jsonx::Tag<GroupStat>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("label", &GroupStat::Label), Field("n", &GroupStat::N), Field("mean", &GroupStat::Mean),
      Field("value", &GroupStat::Value, kOmitEmpty), Field("share", &GroupStat::Share, kOmitEmpty));
}

// One stratum of "stratified_diff".
struct StratumDiff {
  std::string Label;
  std::optional<double> Diff;
  std::optional<double> EffectSize;
  int64_t N = 0;  // rows in the stratum, valid or not
  bool Available = false;
  std::string Reason;
  std::string EffectReason;
  friend bool operator==(const StratumDiff&, const StratumDiff&) = default;
};
constexpr auto JSONFields(jsonx::Tag<StratumDiff>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("label", &StratumDiff::Label),
                       Field("diff", &StratumDiff::Diff, kOmitEmpty),
                       Field("effect_size", &StratumDiff::EffectSize, kOmitEmpty),
                       Field("n", &StratumDiff::N), Field("available", &StratumDiff::Available),
                       Field("reason", &StratumDiff::Reason, kOmitEmpty),
                       Field("effect_reason", &StratumDiff::EffectReason, kOmitEmpty));
}

// One computed statistic.
struct Result {
  std::string ID;  // unique in a registry; set by the caller
  std::string Dataset;
  std::vector<std::string> Columns;  // the requested columns
  Operation Op;
  std::string Question;  // the plan's question; set by the caller
  int64_t NTotal = 0;    // rows after the filter
  int64_t NValid = 0;    // observations the value rests on
  int64_t NExcluded = 0;
  std::optional<double> Value;  // the headline number
  std::string Unit;
  bool Available = false;
  std::string Reason;  // why it is not available
  std::string Method;
  std::string Limit;  // JSON "limitation"
  std::optional<double> EffectSize;
  std::string EffectUnit;  // "hedges_g" when EffectSize is set
  std::string EffectSizeReason;
  std::vector<GroupStat> Groups;  // groups, halves or periods
  std::vector<StratumDiff> Strata;
  std::optional<bool> Reversal;         // on every available "stratified_diff" result
  std::optional<double> ValueWithout;   // correlation without its most influential point
  std::string Stability;                // "stable" or "unstable"
  std::map<std::string, double> Stats;  // "describe": statistic name to value
  std::string Filter;                   // the readable filter
  int64_t NFilteredOut = 0;
  int64_t NOutsideStrata = 0;
  friend bool operator==(const Result&, const Result&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Result>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("id", &Result::ID), Field("dataset", &Result::Dataset),
      Field("columns", &Result::Columns), Field("op", &Result::Op),
      Field("question", &Result::Question, kOmitEmpty), Field("n_total", &Result::NTotal),
      Field("n_valid", &Result::NValid), Field("n_excluded", &Result::NExcluded),
      Field("value", &Result::Value, kOmitEmpty), Field("unit", &Result::Unit, kOmitEmpty),
      Field("available", &Result::Available), Field("reason", &Result::Reason, kOmitEmpty),
      Field("method", &Result::Method), Field("limitation", &Result::Limit),
      Field("effect_size", &Result::EffectSize, kOmitEmpty),
      Field("effect_unit", &Result::EffectUnit, kOmitEmpty),
      Field("effect_size_reason", &Result::EffectSizeReason, kOmitEmpty),
      Field("groups", &Result::Groups, kOmitEmpty), Field("strata", &Result::Strata, kOmitEmpty),
      Field("simpson_reversal", &Result::Reversal, kOmitEmpty),
      Field("value_without_most_influential", &Result::ValueWithout, kOmitEmpty),
      Field("stability", &Result::Stability, kOmitEmpty),
      Field("stats", &Result::Stats, kOmitEmpty), Field("filter", &Result::Filter, kOmitEmpty),
      Field("n_filtered_out", &Result::NFilteredOut, kOmitEmpty),
      Field("n_outside_strata", &Result::NOutsideStrata, kOmitEmpty));
}

// The results of one run in insertion order, each identifier once. Results
// are never removed or replaced.
class Registry {
 public:
  // Appends r. Fails, changing nothing, with "results: empty result id" or
  // "results: duplicate result id %q".
  base::Expected<void> Add(Result r);

  size_t Len() const noexcept { return results_.size(); }
  // A copy of the results in insertion order.
  std::vector<Result> All() const { return results_; }
  // The results as one compact JSON array ("[]" when there are none); fails
  // only with the writer's error for a result holding a non-finite number.
  base::Expected<std::string> JSON() const;

 private:
  std::vector<Result> results_;
  std::unordered_map<std::string, size_t> index_;
};

// An empty registry.
Registry NewRegistry();

// The catalog, one entry per operation, in ascending byte order of the
// operation name.
const std::vector<CatalogEntry>& Catalog();
// The operation names in ascending byte order.
const std::vector<Operation>& CatalogOps();

// Checks one requested analysis against its table; the first failing check
// is the error, worded for the model: the operation, its parameters, the
// number of columns, each column's presence and type, then the filter
// ("filter: " and the filter's message). Normalises the numbers of the
// item's filter in place.
base::Expected<void> ValidateItem(const parser::Table& table, AnalysisItem& item);

// Executes one requested analysis that ValidateItem accepted for the same
// table. ID and Question of the result stay empty. Errors: "results: unknown
// op %q", "filter: ..." for a filter that does not validate, "results:
// dataset %q has no column %q", and the failures of the grouped and period
// statistics ("results: group_stat: ...", "results: period_stat: ...").
// Everything else that keeps a statistic from being computed is a result
// with Available false. Normalises the numbers of the item's filter in place.
base::Expected<Result> ExecuteItem(const parser::Table& table, AnalysisItem& item);

}  // namespace orvinta::results
