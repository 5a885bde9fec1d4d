#pragma once

// The pieces of the brief computations and of the brief page view that the
// package's files and its tests share.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "jsonx/value.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/brief.h"
#include "report/brief.h"

namespace orvinta::report {

// ---- Computations ----

// The value of a cell that holds a finite number; nothing for a position
// outside the row (a negative one included), for null, text and boolean
// cells, and for NaN and the infinities.
std::optional<double> finiteCell(parser::RowView row, int64_t col);

// Reads finite numbers of one column without building cells where the column
// stores numbers only. A reader of no column (col < 0) reads nothing.
class finiteColumn {
 public:
  finiteColumn(const parser::Table& t, int col) noexcept {
    if (col < 0 || static_cast<size_t>(col) >= t.ColumnCount()) return;
    data_ = &t.Data(static_cast<size_t>(col));
    nums_ = data_->Numbers();
  }
  // Row r must lie inside the table.
  [[gnu::always_inline]] bool At(size_t r, double& out) const noexcept {
    if (nums_ != nullptr) {
      const double v = nums_[r];  // a null cell is a NaN here
      if (!std::isfinite(v)) return false;
      out = v;
      return true;
    }
    if (data_ == nullptr) return false;
    const parser::Cell c = data_->At(r);
    if (!c.IsNumber() || !std::isfinite(c.Number())) return false;
    out = c.Number();
    return true;
  }

 private:
  const parser::ColumnData* data_ = nullptr;
  const double* nums_ = nullptr;
};

// The shortest decimal text that reads back as v: plain for decimal
// exponents from -4 to 5, else the mantissa, "e", a sign and at least two
// exponent digits (1500000 gives "1.5e+06", 0.00001 gives "1e-05").
std::string formatBriefNumber(double v);

// The executors of the three operations, each given the table and one
// computation; they fill out (not its ID and Op).
base::Expected<void> execThresholdStep(const parser::Table& t, const plan::BriefComputation& c,
                                       BriefResult& out);
void execRatioOfSums(const parser::Table& t, const plan::BriefComputation& c, BriefResult& out);
void execRankTable(const parser::Table& t, const plan::BriefComputation& c, BriefResult& out);

// A rank_table limit up to this keeps its rows in a bounded heap while the
// table streams by; a larger one, or none, sorts every qualifying row.
inline constexpr int64_t kRankHeapLimit = 4096;

// The value tree of a threshold step: "n_within", "threshold" {"value"},
// and "within", "within_row", "next", "next_row" where those exist.
jsonx::Value thresholdTree(const plan::BriefComputation& c, const BriefThresholdStep& step);

// The reasons of computations that could not answer.
inline constexpr std::string_view kInsufficientNoPairsXY =
    "нет строк с обеими валидными координатами — вычисление не имеет базы";
inline constexpr std::string_view kInsufficientRatioUndefined =
    "доля не определена: сумма знаменателя равна нулю или отношение непредставимо; "
    "валидные пары сосчитаны";
inline constexpr std::string_view kInsufficientRatioNoPairs =
    "нет валидных пар (числитель и знаменатель конечны одновременно) — доля не определена";
inline constexpr std::string_view kInsufficientRankEmpty =
    "нет строк с меткой и значением — таблица пуста";

// The default text of a value of a tree: a text as it is, a number as
// formatBriefNumber writes it, a list as its items in square brackets
// separated by blanks, an object as "map[" and its members "key:value" in
// ascending key order separated by blanks and "]", null as "<nil>".
std::string briefValueText(const jsonx::Value& v);

// ---- Brief page view ----

// The plan's unit of a column, or the empty text.
struct briefUnitOf {
  const std::map<std::string, std::string>* units = nullptr;
  std::string operator()(std::string_view column) const;
};

// The comparison beside the answer: the threshold comparison when the
// computation has threshold-step detail (the path is then not used), else
// the referenced value as briefRefValue writes it; empty when the
// reference does not resolve.
std::string briefCompare(const BriefRun& run, std::string_view id, std::string_view path,
                         const briefUnitOf& unitOf, std::string_view lang,
                         const plan::Brief& brief);

// "180 → 250 ms (600 users)" from the within and next measurements, or
// "выше 600 users измерений нет" without a next one; empty without within.
std::string briefThresholdCompare(const BriefThresholdStep& step, std::string_view id,
                                  const briefUnitOf& unitOf, const plan::Brief& brief);

// A referenced value: a number as briefLocaleNum writes it followed by its
// unit (briefRefUnit), anything else in its default text form.
std::string briefRefValue(const jsonx::Value& v, std::string_view id, std::string_view path,
                          std::string_view lang, const plan::Brief& brief);

// The unit of a reference: the plan's unit of the path's last segment, else
// for a ratio_of_sums the unit of its first column for the path "numerator"
// and of its second for "denominator", else none.
std::string briefRefUnit(std::string_view id, std::string_view path, const plan::Brief& brief);

// The base of the answer: both sides as briefRefValue writes them joined by
// " · "; an unresolved side is left out.
std::string briefBase(const BriefRun& run, const plan::BriefFieldRef& numerator,
                      const plan::BriefFieldRef& denominator, const plan::Brief& brief,
                      std::string_view lang);

// The threshold chart of a threshold step: every row whose two cells are
// finite numbers, the within and next rows highlighted and labelled.
render::BriefThresholdChart briefChartOf(const BriefThresholdStep& step, const briefUnitOf& unitOf,
                                         const plan::BriefComputation& c,
                                         const parser::Table& table);

// The whole table, every column, every row, without a cut.
render::BriefTable briefMeasurementsTable(const BriefThresholdStep& step,
                                          const plan::BriefComputation& c,
                                          const parser::Table& table);
render::BriefTable briefDatasetTable(const parser::Table& table);

// The ranked rows (label, then value), with the coverage line in the plan's
// own language when the limit cut rows; nothing without rank detail. The
// rows are those of the table the ranking ran on, written from its cells.
std::optional<render::BriefTable> briefRankTable(const BriefRankTable* rank,
                                                 const plan::BriefComputation& c,
                                                 const plan::Brief& brief,
                                                 const parser::Table& table);

// The answer's number: with the unit "%" the number times 100 with at most
// three decimals and no grouping, else briefLocaleNum. lang is "ru" or "en".
std::string briefHeroNumber(std::string_view unit, std::string_view lang, double v);

// The number rounded to 10 significant digits, in plain notation with the
// fewest digits that read back, its integer digits grouped in threes ("," in
// English, a blank in Russian) and the decimal separator of the language.
std::string briefLocaleNum(std::string_view lang, double v);

// The number and cell forms of brief tables, charts and threshold texts.
std::string briefNum(double v);
std::string briefCell(const parser::Cell& c);

// "chart" and "table" stay, anything else is "text".
std::string_view mapBlockKind(std::string_view kind) noexcept;
// a and b joined by one blank when both are non-empty, else the non-empty one.
inline std::string joinBriefText(std::string_view a, std::string_view b) {
  return base::JoinNonEmpty(a, b);
}
// The plan's first computation with the id, or an empty one.
const plan::BriefComputation& planComputationOf(const plan::Brief& brief, std::string_view id);
// The part of a path after its last ".", or the whole path.
std::string_view lastPathSegment(std::string_view path) noexcept;
// The position of the first column with the name, or -1.
int briefColumnIndex(const parser::Table& table, std::string_view name) noexcept;
// The first "." of a number text as "," when lang is "ru".
std::string localeDecimal(std::string_view lang, std::string text);

}  // namespace orvinta::report
