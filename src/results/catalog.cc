/*
 * Keeps a fixed table of analysis operations, each with its expected column types, unit, method,
 * limits and parameter text. Lookups scan that table by exact name, and the public Catalog and
 * CatalogOps views are copied from it once, in table order. ValidateItem checks an item against
 * its entry: a known op, the agg and grain rules of the two grouped ops, the column count and
 * types, then the filter. applyFilter builds a smaller table that holds only the kept columns and
 * the rows the filter matches.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "results/internal/catalog.h"
#include "results/results.h"

namespace orvinta::results {

namespace internal {
namespace {

// Built once, in ascending byte order of the operation name.
const std::vector<opSpec>& specs() {
  // Each ColumnTypes word is matched by checkColumnType against the column in the same position.
  // The number of words is the column count ValidateItem wants, one fewer when agg is count. Unit
  // is empty for ops whose value has no single unit.
  static const std::vector<opSpec> all = {
      {
          .op = "describe",
          .ColumnTypes = {"number"},
          .Unit = "",
          .Method = "descriptive statistics over valid finite observations of one number column "
                    "(the same code path as the column profile: quantiles type 7, population "
                    "stddev)",
          .Limit = "descriptive only — no inference; stddev is the population form (divisor n); "
                   "a missing stat means it is unavailable, not zero",
          .ColumnSig = "number",
          .Params = "",
          .Description = "mean/median/quartiles/stddev/IQR/MAD/min/max of one number column "
                         "(profile numbers, addressable as facts via stats.<name>)",
      },
      {
          .op = "group_diff",
          .ColumnTypes = {"number", "category"},
          .Unit = "mean_difference",
          .Method = "mean difference between the two groups (alphabetical order: B minus A) with "
                    "standardized effect size (Hedges g)",
          .Limit = "exactly two non-empty groups; small samples make the effect size noisy; "
                   "correlation does not imply causation",
          .ColumnSig = "number, category (exactly 2 groups)",
          .Params = "",
          .Description = "mean difference of a number between exactly 2 groups with Hedges g "
                         "effect size",
      },
      {
          .op = "group_stat",
          .ColumnTypes = {"category", "number"},
          .Unit = "",
          .Method = "per-group aggregate of a measure by a category (executed by the transform "
                    "core — the same numbers as chart aggregation); groups sorted by value "
                    "descending, ties by label; share = group value / total over all groups",
          .Limit = "share is given only for count/sum over non-negative totals; when more than 30 "
                   "groups exist, only the top 30 by value are listed (shares stay of the full "
                   "total)",
          .ColumnSig = "category[, number]",
          .Params = "\"agg\" = count|sum|mean|min|max",
          .Description = "count/sum/mean/min/max of a measure per category with each group's "
                         "share of the total (composition, Pareto concentration)",
      },
      {
          .op = "pearson",
          .ColumnTypes = {"number", "number"},
          .Unit = "correlation",
          .Method = "Pearson r over pairwise complete observations",
          .Limit = "linear association only; correlation does not imply causation",
          .ColumnSig = "number, number",
          .Params = "",
          .Description = "Pearson r of two number columns — linear association",
      },
      {
          .op = "period_diff",
          .ColumnTypes = {"date", "number"},
          .Unit = "mean_difference",
          .Method = "mean of the chronologically second half minus mean of the first half (rows "
                    "with both values valid, ordered by date)",
          .Limit = "half-split by row order, not by calendar midpoint; rows with equal dates are "
                   "ordered by value, so the input row order cannot change the halves; irregular "
                   "or sparse series make the halves incomparable",
          .ColumnSig = "date, number",
          .Params = "",
          .Description = "mean of the chronologically second half minus the first half",
      },
      {
          .op = "period_stat",
          .ColumnTypes = {"date", "number"},
          .Unit = "",
          .Method = "per-calendar-period aggregate (UTC month/quarter/week) of a measure or row "
                    "counts; periods in chronological order",
          .Limit = "calendar grouping by UTC month/quarter — the first and last periods may be "
                   "partial, compare like-for-like periods only; when more than 30 periods "
                   "exist, only the latest 30 are listed",
          .ColumnSig = "date[, number]",
          .Params = "\"grain\" = month|quarter|week, \"agg\" = sum|mean|count",
          .Description = "sum/mean/count by calendar month, quarter or week — sub-periods and "
                         "seasonality; a declared row grain (day/week/month) suggests "
                         "period_stat at that grain or coarser, event-like rows suggest "
                         "group_stat",
      },
      {
          .op = "ratio_of_sums",
          .ColumnTypes = {"number", "number"},
          .Unit = "ratio",
          .Method = "Σnumerator / Σdenominator over pairwise-complete rows (Neumaier sums)",
          .Limit = "undefined when the denominator sums to zero; pairwise-incomplete rows are "
                   "excluded entirely; a percent form states value*100",
          .ColumnSig = "number numerator, number denominator",
          .Params = "",
          .Description = "Σnum/Σden over complete pairs — the honest pooled rate (1/2 and 90/100 "
                         "give 91/102, never the average of percents)",
      },
      {
          .op = "spearman",
          .ColumnTypes = {"number", "number"},
          .Unit = "correlation",
          .Method = "Spearman rho (Pearson over ranks, ties get average ranks) over pairwise "
                    "complete observations",
          .Limit = "monotonic association only; correlation does not imply causation",
          .ColumnSig = "number, number",
          .Params = "",
          .Description = "Spearman rho of two number columns — monotonic association, robust to "
                         "nonlinearity",
      },
      {
          .op = "stratified_diff",
          .ColumnTypes = {"number", "category", "category"},
          .Unit = "mean_difference",
          .Method = "group mean difference overall and within each stratum; flags effect "
                    "reversal between the pooled and stratified picture (Simpson's paradox)",
          .Limit = "only strata with two complete groups are computed; the overall difference "
                   "uses every valid measure+group pair including rows outside any stratum "
                   "(n_outside_strata shows how many), so the overall and stratum samples can "
                   "differ; a reversal means the pooled effect is misleading, not that the "
                   "strata prove causation",
          .ColumnSig = "number, category group, category stratum",
          .Params = "",
          .Description = "the same group difference overall and within each stratum; flags "
                         "Simpson-type reversal",
      },
      {
          .op = "weighted_mean",
          .ColumnTypes = {"number", "number"},
          .Unit = "",
          .Method = "Σ(weight·value) / Σweight over complete pairs with non-negative weights "
                    "(Neumaier sums)",
          .Limit = "negative weights make the weighted mean undefined; the weight column is "
                   "assumed to be a non-negative exposure",
          .ColumnSig = "number value, number weight",
          .Params = "",
          .Description = "Σ(w·x)/Σw — weighted average with a non-negative weight column",
      },
  };
  return all;
}

}  // namespace

// Exact, case-sensitive linear search. The pointer refers into the static table, so it stays valid
// for the whole program; an unknown name gives nullptr.
const opSpec* lookupOp(std::string_view op) noexcept {
  for (const opSpec& s : specs()) {
    if (s.op == op) return &s;
  }
  return nullptr;
}

// Lists the ops in table order, for error messages.
std::string joinOps() { return base::JoinStrings(CatalogOps(), ", "); }

// "category" means a string column. Any word other than these three matches no type.
bool checkColumnType(parser::Type t, std::string_view word) noexcept {
  if (word == "number") return t == parser::Type::kNumber;
  if (word == "date") return t == parser::Type::kDate;
  if (word == "category") return t == parser::Type::kString;
  return false;
}

// Normalizes the filter's numbers in place before validating, so the caller's filter is changed
// even when validation fails. Errors are prefixed "filter: ".
base::Expected<void> checkFilter(transform::Filter& f, const parser::Table& t) {
  transform::NormalizeFilterNumbers(f);
  if (auto ok = transform::ValidateFilter(f, t); !ok) {
    return base::Unexpected(base::WithPrefix("filter: ", ok.error()));
  }
  return {};
}

// Without a filter the whole table is copied, and removed and description keep their defaults.
// With a filter, kept names are taken in order; a name missing from the table is skipped, and a
// repeated name is kept only once.
base::Expected<Filtered> applyFilter(const parser::Table& t, std::optional<transform::Filter>& f,
                                     const std::vector<std::string>& keep) {
  Filtered out;
  if (!f) {
    out.table = t;
    return out;
  }
  ORVINTA_RETURN_IF_ERROR(checkFilter(*f, t));
  std::vector<size_t> rows = transform::MatchingRows(*f, t);
  std::vector<parser::Column> columns;
  std::vector<parser::ColumnPtr> data;
  for (const std::string& name : keep) {
    int c = t.ColumnIndex(name);
    if (c < 0) continue;
    bool seen = std::any_of(columns.begin(), columns.end(),
                            [&](const parser::Column& k) { return k.Name == name; });
    if (seen) continue;
    const parser::Column& col = t.Columns()[static_cast<size_t>(c)];
    const parser::ColumnData& src = t.Data(static_cast<size_t>(c));
    parser::ColumnBuilder b(col.Type);
    b.Reserve(rows.size());
    // Numeric columns are copied by value, with the null marker turned back into a null; other
    // columns are copied cell by cell.
    if (const double* nums = src.Numbers()) {
      for (size_t r : rows) {
        if (parser::ColumnData::IsNullNumber(nums[r])) {
          b.AppendNull();
        } else {
          b.AppendNumber(nums[r]);
        }
      }
    } else {
      for (size_t r : rows) b.Append(src.At(r));
    }
    columns.push_back(col);
    data.push_back(b.Finish());
  }
  // With no columns kept, the row count is passed on its own so the table still has the matching
  // rows. Example: 10 rows with 3 matches and no kept column gives a table of 0 columns and 3
  // rows.
  size_t bare = columns.empty() ? rows.size() : 0;
  ORVINTA_ASSIGN_OR_RETURN(out.table,
                           parser::Table::Make(std::move(columns), std::move(data), {}, bare));
  // Rows the filter dropped. Example: 10 rows with 3 matches gives 7.
  out.removed = static_cast<int64_t>(t.RowCount() - rows.size());
  out.description = f->Describe();
  return out;
}

}  // namespace internal

const std::vector<CatalogEntry>& Catalog() {
  // Built on first use from the op table, copying the name, signature, parameter text and
  // description of each entry.
  static const std::vector<CatalogEntry> entries = [] {
    std::vector<CatalogEntry> out;
    for (const internal::opSpec& s : internal::specs()) {
      out.push_back(CatalogEntry{s.op, s.ColumnSig, s.Params, s.Description});
    }
    return out;
  }();
  return entries;
}

const std::vector<Operation>& CatalogOps() {
  static const std::vector<Operation> ops = [] {
    std::vector<Operation> out;
    for (const internal::opSpec& s : internal::specs()) out.push_back(s.op);
    return out;
  }();
  return ops;
}

// The item is not const: its filter's numbers are normalized in place by checkFilter.
base::Expected<void> ValidateItem(const parser::Table& table, AnalysisItem& item) {
  using base::Quote;
  const internal::opSpec* spec = internal::lookupOp(item.Op);
  if (spec == nullptr) {
    return base::Unexpected("analysis op " + Quote(item.Op) +
                            " is not in the catalog (supported: " + internal::joinOps() + ")");
  }
  const std::string& agg = item.Agg;
  const std::string& grain = item.Grain;
  // group_stat needs one of five agg values and refuses grain.
  if (item.Op == "group_stat") {
    if (agg.empty()) {
      return base::Unexpected("op \"group_stat\" requires \"agg\" = count|sum|mean|min|max");
    }
    if (agg != "count" && agg != "sum" && agg != "mean" && agg != "min" && agg != "max") {
      return base::Unexpected("op \"group_stat\": \"agg\" " + Quote(agg) +
                              " must be count, sum, mean, min or max");
    }
    if (!grain.empty()) return base::Unexpected("op \"group_stat\" takes no \"grain\" parameter");
  } else if (item.Op == "period_stat") {
    if (grain.empty()) {
      return base::Unexpected("op \"period_stat\" requires \"grain\" = month|quarter|week");
    }
    if (grain != "month" && grain != "quarter" && grain != "week") {
      return base::Unexpected("op \"period_stat\": \"grain\" " + Quote(grain) +
                              " must be month, quarter or week");
    }
    if (agg.empty()) {
      return base::Unexpected("op \"period_stat\" requires \"agg\" = sum|mean|count");
    }
    if (agg != "sum" && agg != "mean" && agg != "count") {
      return base::Unexpected("op \"period_stat\": \"agg\" " + Quote(agg) +
                              " must be sum, mean or count");
    }
  } else if (!agg.empty() || !grain.empty()) {
    return base::Unexpected(
        "op " + Quote(item.Op) +
        " takes no \"agg\"/\"grain\" parameters (they exist for group_stat and period_stat only)");
  }

  size_t want = spec->ColumnTypes.size();
  std::string_view sig = spec->ColumnSig;
  // count needs no measure column, so one column fewer is wanted and the optional "[, number]"
  // tail is cut from the signature. Example: group_stat with count wants 1 column and shows
  // "category"; period_stat with count shows "date".
  if (agg == "count") {
    --want;
    if (size_t cut = sig.find("[,"); cut != std::string_view::npos) sig = sig.substr(0, cut);
  }
  // The count must match exactly, and the error shows the trimmed signature.
  if (item.Columns.size() != want) {
    return base::Unexpected("op " + Quote(item.Op) + " needs exactly " + std::to_string(want) +
                            " columns (" + std::string(sig) + "), got " +
                            std::to_string(item.Columns.size()));
  }
  // Columns are checked by position against ColumnTypes, and the first missing or mistyped column
  // is returned. With count only the first type is checked.
  for (size_t i = 0; i < item.Columns.size(); ++i) {
    const std::string& name = item.Columns[i];
    int c = table.ColumnIndex(name);
    if (c < 0) {
      return base::Unexpected("dataset " + Quote(item.Dataset) + " has no column " + Quote(name));
    }
    parser::Type t = table.Columns()[static_cast<size_t>(c)].Type;
    if (!internal::checkColumnType(t, spec->ColumnTypes[i])) {
      return base::Unexpected("op " + Quote(item.Op) + " column " + Quote(name) + " must be a " +
                              std::string(spec->ColumnTypes[i]) + " column, it is " +
                              std::string(parser::TypeName(t)));
    }
  }
  // The filter is checked last, only after every column has passed.
  if (item.Filter) ORVINTA_RETURN_IF_ERROR(internal::checkFilter(*item.Filter, table));
  return {};
}

}  // namespace orvinta::results
