// Requested analyses as the model writes them, against one fixed table: no
// item may crash or hang ValidateItem or ExecuteItem, whether it validates
// or not, and every result must keep its counts consistent and be writable
// as registry JSON. The input is one JSON object:
//   {"op": ..., "columns": [...], "agg": ..., "grain": ..., "filter": {...},
//    "calendar": {"week_start": ..., "fiscal_year_start": ...}}
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "results/results.h"
#include "transform/spec_json.h"

namespace {

namespace results = orvinta::results;
namespace jsonx = orvinta::jsonx;
using orvinta::parser::Cell;
using orvinta::parser::Type;

void require(bool ok) {
  if (!ok) std::abort();
}

struct FuzzCalendar {
  std::string WeekStart;
  int64_t FiscalYearStart = 0;
};
constexpr auto JSONFields(jsonx::Tag<FuzzCalendar>) {
  return jsonx::Fields(jsonx::Field("week_start", &FuzzCalendar::WeekStart),
                       jsonx::Field("fiscal_year_start", &FuzzCalendar::FiscalYearStart));
}

struct FuzzItem {
  std::string Op;
  std::vector<std::string> Columns;
  std::string Agg;
  std::string Grain;
  std::optional<orvinta::transform::Filter> Filter;
  std::optional<FuzzCalendar> Calendar;
};
constexpr auto JSONFields(jsonx::Tag<FuzzItem>) {
  return jsonx::Fields(
      jsonx::Field("op", &FuzzItem::Op), jsonx::Field("columns", &FuzzItem::Columns),
      jsonx::Field("agg", &FuzzItem::Agg), jsonx::Field("grain", &FuzzItem::Grain),
      jsonx::Field("filter", &FuzzItem::Filter), jsonx::Field("calendar", &FuzzItem::Calendar));
}

const orvinta::parser::Table& table() {
  static const orvinta::parser::Table t = [] {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    orvinta::parser::TableBuilder b({{"x", Type::kNumber},
                                     {"y", Type::kNumber},
                                     {"g", Type::kString},
                                     {"s", Type::kString},
                                     {"d", Type::kDate},
                                     {"f", Type::kBoolean}});
    const double xs[] = {1, 2, 2, -0.0, 1e308, 1e308, -1e308, 5, nan, inf, 3, 7, 0, 4};
    const char* gs[] = {"a", "b", "a", "b", "", "a", "b", "c", "a", "b", "a", "b", "a", "b"};
    const char* ds[] = {"2024-01-01", "2024-03-31T23:30:00-05:00",
                        "0001-01-01", "x",
                        "2023-12-31", " 2024-02-29 ",
                        "2024-07-01", "9999-12-31",
                        "0000-01-01", "2024-01-01",
                        "2024-01-08", "1969-12-31T23:59:59Z",
                        "2025-01-10", "2024-04-01"};
    for (size_t i = 0; i < std::size(xs); ++i) {
      std::vector<Cell> row = {
          i % 5 == 4 ? Cell::Null() : Cell::Number(xs[i]),
          Cell::Number(static_cast<double>((i * 7) % 5) - 1),
          i % 6 == 5 ? Cell::Null() : Cell::Text(gs[i]),
          Cell::Text(i % 3 == 0 ? "s1" : (i % 3 == 1 ? "s2" : "")),
          i % 7 == 6 ? Cell::Null() : Cell::Text(ds[i]),
          Cell::Bool(i % 2 == 0),
      };
      b.AppendRow(row);
    }
    return b.Finish();
  }();
  return t;
}

results::AnalysisItem itemOf(const FuzzItem& f) {
  results::AnalysisItem item;
  item.Op = f.Op;
  item.Dataset = "fuzz";
  item.Columns = f.Columns;
  item.Agg = f.Agg;
  item.Grain = f.Grain;
  item.Filter = f.Filter;
  if (f.Calendar) {
    item.Calendar = results::Calendar{f.Calendar->WeekStart, f.Calendar->FiscalYearStart};
  }
  return item;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzItem parsed;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!jsonx::Unmarshal(input, parsed)) return 0;
  const orvinta::parser::Table& t = table();

  results::AnalysisItem checked = itemOf(parsed);
  bool valid = results::ValidateItem(t, checked).has_value();
  results::AnalysisItem item = itemOf(parsed);
  auto r = results::ExecuteItem(t, item);
  if (valid && !r) {
    // A valid item fails only in the grouped statistics' pipeline.
    require(parsed.Op == "group_stat" || parsed.Op == "period_stat");
  }
  if (!r) return 0;
  require(r->NTotal >= 0 && r->NTotal + r->NFilteredOut == static_cast<int64_t>(t.RowCount()));
  require(r->NValid >= 0 && r->NValid <= r->NTotal);
  require(r->NExcluded == r->NTotal - r->NValid || (!r->Available && r->NValid == 0));
  require(r->Groups.size() <= results::kMaxListedGroups);
  require(r->Available || !r->Reason.empty());
  results::Result copy = *r;
  copy.ID = "r1";
  results::Registry reg;
  require(reg.Add(copy).has_value());
  require(reg.JSON().has_value());
  return 0;
}
