// The brief page view against values worked out by hand: the number forms
// at their switch points, the answer and its comparison and base in both
// languages, the block table row by row, the chart, the tables and their
// coverage line.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "parser/table.h"
#include "plan/plan.h"
#include "render/brief.h"
#include "report/brief.h"
#include "report/internal/brief.h"

namespace orvinta::report {
namespace {

using parser::Cell;
using parser::Type;

// Gives the infinite inputs their own name; briefNum writes them with an explicit sign, as "+Inf"
// and "-Inf".
const double kInfinity = std::numeric_limits<double>::infinity();

// ---- Number forms ----

TEST(BriefNumberForms, BriefNum) {
  struct tc {
    double v;
    std::string want;
  };
  // The cases sit on the switch points of the form. Integral values up to 999999999999999 are
  // written as digits, and from 1e15 on in exponent form. Other values stay plain up to exponent
  // 5: 1234567.5 has exponent 6, so it becomes "1.2345675e+06". Small values stay plain down to
  // 1e-4. Enough digits are kept to round-trip, so 0.1 + 0.2 shows its full tail, and negative
  // zero prints as "0".
  const std::vector<tc> cases = {
      {0, "0"},
      {-0.0, "0"},
      {-42, "-42"},
      {999999, "999999"},
      {1e6, "1000000"},
      {1500000, "1500000"},
      {999999999999999, "999999999999999"},  // the last integral value written as digits
      {-999999999999999, "-999999999999999"},
      {1e15, "1e+15"},
      {-1e15, "-1e+15"},
      {1e21, "1e+21"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.5, "123456.5"},  // exponent 5: plain
      {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.00015, "-0.00015"},
      {kInfinity, "+Inf"},
      {-kInfinity, "-Inf"},
  };
  // Streaming the input value names the failing case, because the expectations alone do not say
  // which value went in.
  for (const tc& c : cases) EXPECT_EQ(briefNum(c.v), c.want) << c.v;
}

// The locale form groups thousands with "," and uses "." for decimals in English, and groups with
// a space and uses "," for decimals in Russian. It keeps ten significant digits: 12345678901
// becomes 12,345,678,900, and 9999999999.5 carries to 10,000,000,000. It never switches to
// exponent form, so 1e21 is written out in full.
TEST(BriefNumberForms, BriefLocaleNum) {
  struct tc {
    double v;
    std::string en, ru;
  };
  // Because of the ten-digit rounding, 0.1 + 0.2 comes out as a plain 0.3 here, while briefNum
  // keeps the round-trip tail.
  const std::vector<tc> cases = {
      {0, "0", "0"},
      {-0.0, "0", "0"},
      {123, "123", "123"},
      {1234, "1,234", "1 234"},
      {999999, "999,999", "999 999"},
      {1e6, "1,000,000", "1 000 000"},
      {1234567.891, "1,234,567.891", "1 234 567,891"},
      {-1234.5, "-1,234.5", "-1 234,5"},
      {-0.5, "-0.5", "-0,5"},
      {0.1 + 0.2, "0.3", "0,3"},
      {2.0 / 3, "0.6666666667", "0,6666666667"},
      {12345678901, "12,345,678,900", "12 345 678 900"},   // ten significant digits
      {9999999999.5, "10,000,000,000", "10 000 000 000"},  // the rounding carries
      {0.00012345678901, "0.000123456789", "0,000123456789"},
      {1e15, "1,000,000,000,000,000", "1 000 000 000 000 000"},
      {1e21, "1,000,000,000,000,000,000,000", "1 000 000 000 000 000 000 000"},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(briefLocaleNum("en", c.v), c.en) << c.v;
    EXPECT_EQ(briefLocaleNum("ru", c.v), c.ru) << c.v;
  }
}

// Only for the exact unit "%" the value is multiplied by 100. It is then rounded to three decimals
// and written without grouping, using the language's decimal mark: 0.123456 gives 12.346. Results
// that round to zero, including negative ones, print as "0" with no minus sign. Every other unit
// falls back to the grouped locale form.
TEST(BriefNumberForms, BriefHeroNumber) {
  struct tc {
    std::string unit, lang;
    double v;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"%", "en", 0.125, "12.5"},      {"%", "ru", 0.125, "12,5"},
      {"%", "en", 12.5, "1250"},       {"%", "en", 1, "100"},
      {"%", "ru", 1e4, "1000000"},                                       // no grouping
      {"%", "en", 0.1 + 0.2, "30"},    {"%", "en", 0.123456, "12.346"},  // three decimals
      {"%", "ru", 0.0005, "0,05"},     {"%", "en", 0.000004, "0"},
      {"%", "en", -0.0, "0"},          {"%", "en", -0.000001, "0"},
      {"%", "en", -0.25, "-25"},       {"%", "en", 1e21, "100000000000000000000000"},
      {"ms", "en", 1234.5, "1,234.5"}, {"", "ru", 1234567.891, "1 234 567,891"},
      {"% ", "en", 0.5, "0.5"},  // only the exact unit "%" scales
      {"", "en", 999999, "999,999"},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(briefHeroNumber(c.unit, c.lang, c.v), c.want)
        << c.unit << " " << c.lang << " " << c.v;
  }
}

// A cell is written without locale. Null becomes an em dash, numbers take the briefNum form, and
// booleans become lowercase words. Text passes unchanged, so an empty string stays empty and is
// told apart from null.
TEST(BriefNumberForms, BriefCell) {
  // Cyrillic text checks that non-ASCII bytes pass through untouched.
  const std::string text = "Север";
  struct tc {
    Cell cell;
    std::string want;
  };
  const std::vector<tc> cases = {
      {Cell::Null(), "—"},           {Cell::Number(1e6), "1000000"}, {Cell::Number(0.25), "0.25"},
      {Cell::Number(1e15), "1e+15"}, {Cell::Text(text), text},       {Cell::Text(""), ""},
      {Cell::Bool(true), "true"},    {Cell::Bool(false), "false"},
  };
  for (const tc& c : cases) EXPECT_EQ(briefCell(c.cell), c.want) << c.want;
}

// ---- A plan over one small table ----

parser::Table salesTable() {
  // The "blank" column holds only nulls and one empty string. A ranking over it therefore finds no
  // labelled row, which is where kNoRankReason comes from.
  parser::TableBuilder b({{"load", Type::kNumber},
                          {"latency", Type::kNumber},
                          {"region", Type::kString},
                          {"revenue", Type::kNumber},
                          {"cost", Type::kNumber},
                          {"blank", Type::kString}});
  // Loads 100, 200 and 300 pair with latencies 150, 180 and 250. Revenue sums to 4000 and cost to
  // 3000, which the ratio and base expectations below rely on.
  const Cell rows[][6] = {
      {Cell::Number(100), Cell::Number(150), Cell::Text("North"), Cell::Number(1200),
       Cell::Number(1000), Cell::Null()},
      {Cell::Number(200), Cell::Number(180), Cell::Text("South"), Cell::Number(800),
       Cell::Number(500), Cell::Text("")},
      {Cell::Number(300), Cell::Number(250), Cell::Text("East"), Cell::Number(2000),
       Cell::Number(1500), Cell::Null()},
  };
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

// Builds a threshold_step over load (x) against latency (y), with the limit in ms and an optional
// origin. The origin only shows in the chart's threshold label.
plan::BriefComputation threshold(std::string id, double value, std::string origin = "") {
  return {
      .ID = std::move(id),
      .Op = "threshold_step",
      .Columns = {"load", "latency"},
      .Threshold = plan::BriefThreshold{.Value = value, .Unit = "ms", .Origin = std::move(origin)},
      .Sort = "",
      .Limit = 0};
}

plan::Brief salesBrief() {
  plan::Brief b;
  b.BriefVersion = 1;
  b.Question = "Сколько пользователей выдержит сервис?";
  // The "share" ratio is 4000 / 3000, or 1.333… "top" ranks regions by revenue in descending order
  // and keeps two: East 2000, then North 1200.
  b.Computations = {
      threshold("cap", 200, "SLO"),  // within 200 (180), next 300 (250)
      threshold("low", 100),         // nothing within
      threshold("all", 1000),        // everything within, no next
      {.ID = "share", .Op = "ratio_of_sums", .Columns = {"revenue", "cost"}},
      {.ID = "top",
       .Op = "rank_table",
       .Columns = {"region", "revenue"},
       .Sort = "desc",
       .Limit = 2},
      {.ID = "none", .Op = "rank_table", .Columns = {"blank", "revenue"}},
  };
  // Units are keyed by column name. They feed the suffixes in comparisons and bases, and the ",
  // EUR" in the rank table's value header.
  b.Units = {{"load", "users"}, {"latency", "ms"}, {"revenue", "EUR"}, {"cost", "USD"}};
  return b;
}

// A failed run is reported as a test failure, but an empty BriefRun is still returned so the
// caller's checks run and fail visibly instead of aborting.
BriefRun runOf(const plan::Brief& brief) {
  auto run = ExecuteBrief(brief, salesTable());
  EXPECT_TRUE(run) << (run ? "" : run.error().Message());
  return run ? std::move(*run) : BriefRun();
}

// The reason the run gives for "low": no measured load lies within the threshold of 100.
const std::string kLowReason =
    "ни одна измеренная нагрузка не укладывается в порог 100 — подходящей точки нет";
// The reason the run gives for "none": the ranking over the blank column has no row with both a
// label and a value.
const std::string kNoRankReason = "нет строк с меткой и значением — таблица пуста";

// The cells of a table as the page writes them, row by row.
std::vector<std::vector<std::string>> cellsOf(const render::BriefTable& t) {
  std::vector<std::vector<std::string>> out;
  // Reads through RowCount, CellCount and CellAt rather than Rows. Whole tables leave Rows empty
  // and serve their cells from the source table, as LargeTablesKeepNoCellTexts shows.
  for (size_t r = 0; r < t.RowCount(); ++r) {
    auto& row = out.emplace_back();
    for (size_t c = 0; c < t.CellCount(r); ++c) row.push_back(briefCell(t.CellAt(r, c)));
  }
  return out;
}

// ---- References ----

TEST(BriefView, RefUnit) {
  const plan::Brief b = salesBrief();
  struct tc {
    std::string id, path, want;
  };
  // "within.<col>" and "rows[i].<col>" take the unit of the named column, even for an unknown
  // computation id. "numerator" and "denominator" take the units of a ratio's first and second
  // columns, so they need the computation to exist and be a ratio. "ratio" and paths with an extra
  // prefix resolve to no unit.
  const std::vector<tc> cases = {
      {"cap", "within.latency", "ms"},
      {"top", "rows[0].revenue", "EUR"},
      {"share", "numerator", "EUR"},
      {"share", "denominator", "USD"},
      {"share", "ratio", ""},
      {"share", "x.numerator", ""},
      {"cap", "numerator", ""},
      {"missing", "numerator", ""},
      {"missing", "within.load", "users"},
  };
  for (const tc& c : cases)
    EXPECT_EQ(briefRefUnit(c.id, c.path, b), c.want) << c.id << " " << c.path;
}

// The comparison runs from the within point's latency to the next point's latency, with the next
// load in brackets: 180 → 250 ms (300 users). With no next point it says in Russian that nothing
// was measured above 300 users. With nothing within it is empty.
TEST(BriefView, ThresholdCompare) {
  plan::Brief b = salesBrief();
  const BriefRun run = runOf(b);
  // briefUnitOf holds a pointer to the unit map, so the map must outlive it. Here the map is the
  // brief's own Units.
  const briefUnitOf unitOf{&b.Units};
  EXPECT_EQ(briefThresholdCompare(*run.ResultByID("cap")->ThresholdStep, "cap", unitOf, b),
            "180 → 250 ms (300 users)");
  EXPECT_EQ(briefThresholdCompare(*run.ResultByID("all")->ThresholdStep, "all", unitOf, b),
            "выше 300 users измерений нет");
  EXPECT_EQ(briefThresholdCompare(*run.ResultByID("low")->ThresholdStep, "low", unitOf, b), "");
  // An empty map drops every unit suffix although b.Units is still filled. This shows the units
  // come from the briefUnitOf argument, not from the brief.
  const std::map<std::string, std::string> none;
  const briefUnitOf noUnits{&none};
  EXPECT_EQ(briefThresholdCompare(*run.ResultByID("cap")->ThresholdStep, "cap", noUnits, b),
            "180 → 250 (300)");
  EXPECT_EQ(briefThresholdCompare(*run.ResultByID("all")->ThresholdStep, "all", noUnits, b),
            "выше 300 измерений нет");
}

// ---- The answer ----

TEST(BriefView, HeroInBothLanguages) {
  struct tc {
    std::string name;
    std::string pageLang, planLang;
    plan::BriefAnswer answer;
    render::BriefHero want;
  };
  // The base resolves to "4,000 EUR · 3,000 USD": the share's numerator and denominator, each with
  // its column unit, in the page's number form.
  const plan::BriefBase base{.Numerator = {"share", "numerator"},
                             .Denominator = {"share", "denominator"}};
  // For a threshold computation the comparison is built from its step. The path "ignored.path" is
  // never resolved, yet it still yields "180 → 250 ms (300 users)".
  const plan::BriefCompare cmpCap{{"cap", "ignored.path"}, "Задержка"};
  // The ratio is 1.333… Written in the ten-digit locale form it becomes 1.333333333, while as a
  // "%" answer value it becomes 133.333.
  const plan::BriefCompare cmpRatio{{"share", "ratio"}, "Доля"};
  // The tail of the message used when a value path does not resolve. It follows "значение " and
  // the path.
  const std::string notAvailable =
      " недоступно в вычисленном результате — например, следующая ступень не измерялась";
  // Across these cases the page language, when given, wins over the plan's. "ru-RU" selects the
  // Russian forms, and an empty language in both places gives English. An answer whose computation
  // has a reason gets an empty value and carries the reason, but keeps its comparison. A
  // comparison that does not resolve leaves Compare empty but keeps its label. A base with one
  // unresolved side shows only the other side, without the "·".
  const std::vector<tc> cases = {
      {"a threshold answer with its comparison",
       "",
       "en",
       {.Label = "Пропускная",
        .Unit = "users",
        .Value = {"cap", "within.load"},
        .Compare = cmpCap,
        .Note = "n"},
       {.Label = "Пропускная",
        .Value = "200",
        .Unit = "users",
        .Compare = "180 → 250 ms (300 users)",
        .CompareLabel = "Задержка",
        .Base = "",
        .Note = "n",
        .Insufficient = ""}},
      {"a percentage in English, base grouped",
       "en",
       "ru",
       {.Label = "Доля",
        .Unit = "%",
        .Value = {"share", "ratio"},
        .Compare = cmpRatio,
        .Base = base},
       {.Label = "Доля",
        .Value = "133.333",
        .Unit = "%",
        .Compare = "1.333333333",
        .CompareLabel = "Доля",
        .Base = "4,000 EUR · 3,000 USD",
        .Note = "",
        .Insufficient = ""}},
      {"the same in Russian from the plan",
       "",
       "ru",
       {.Label = "Доля",
        .Unit = "%",
        .Value = {"share", "ratio"},
        .Compare = cmpRatio,
        .Base = base},
       {.Label = "Доля",
        .Value = "133,333",
        .Unit = "%",
        .Compare = "1,333333333",
        .CompareLabel = "Доля",
        .Base = "4 000 EUR · 3 000 USD",
        .Note = "",
        .Insufficient = ""}},
      {"the page language wins over the plan's",
       "ru-RU",
       "en",
       {.Label = "", .Unit = "EUR", .Value = {"share", "numerator"}},
       {.Value = "4 000", .Unit = "EUR"}},
      {"an empty language is English",
       "",
       "",
       {.Label = "", .Unit = "EUR", .Value = {"share", "numerator"}},
       {.Value = "4,000", .Unit = "EUR"}},
      {"a text value as it is",
       "",
       "",
       {.Label = "Лидер", .Value = {"top", "rows[0].region"}},
       {.Label = "Лидер", .Value = "East"}},
      {"the computation's own reason",
       "",
       "",
       {.Label = "L", .Unit = "users", .Value = {"low", "within.load"}, .Compare = cmpCap},
       {.Label = "L",
        .Value = "",
        .Unit = "users",
        .Compare = "180 → 250 ms (300 users)",
        .CompareLabel = "Задержка",
        .Base = "",
        .Note = "",
        .Insufficient = kLowReason}},
      {"next above the largest load: the value is not available",
       "",
       "",
       {.Label = "L", .Value = {"all", "next.load"}},
       {.Label = "L", .Insufficient = "значение next.load" + notAvailable}},
      {"an unknown computation",
       "",
       "",
       {.Label = "L", .Value = {"nope", "ratio"}},
       {.Label = "L", .Insufficient = "значение ratio" + notAvailable}},
      {"an unresolved comparison and one side of the base",
       "",
       "",
       {.Label = "L",
        .Value = {"share", "n_valid"},
        .Compare = plan::BriefCompare{{"share", "nope"}, "X"},
        .Base = plan::BriefBase{.Numerator = {"share", "nope"},
                                .Denominator = {"share", "denominator"}}},
       {.Label = "L", .Value = "3", .CompareLabel = "X", .Base = "3,000 USD"}},
  };
  for (const tc& c : cases) {
    plan::Brief b = salesBrief();
    b.Lang = c.planLang;
    b.Answer = c.answer;
    // The run is built per case because the plan's language and answer differ from case to case.
    const render::BriefPageData d = BriefPageDataOf(runOf(b), c.pageLang, b);
    ASSERT_TRUE(d.Hero) << c.name;
    EXPECT_EQ(*d.Hero, c.want) << c.name << "\n value " << d.Hero->Value << "\n compare "
                               << d.Hero->Compare << "\n base " << d.Hero->Base
                               << "\n insufficient " << d.Hero->Insufficient;
    // With an answer present, the page-level Insufficient stays empty even when the answer itself
    // is insufficient; the reason lives in the hero.
    EXPECT_EQ(d.Insufficient, "") << c.name;
    // d.Lang keeps the page language exactly as given, for example "ru-RU", and falls back to the
    // plan's language only when the page language is empty.
    EXPECT_EQ(d.Lang, c.pageLang.empty() ? c.planLang : c.pageLang) << c.name;
  }
}

// With no answer there is no hero. The page's Insufficient takes the reason of the first
// computation, in plan order, that has one, and stays empty when every computation is answered.
TEST(BriefView, WithoutAnswerTheFirstReason) {
  struct tc {
    std::string name;
    std::vector<std::string> ids;  // computations kept, in this order
    std::string want;
  };
  const std::vector<tc> cases = {
      {"the second computation's reason", {"cap", "low", "none"}, kLowReason},
      {"in computation order", {"none", "low"}, kNoRankReason},
      {"every computation answered", {"cap", "share", "top"}, ""},
  };
  for (const tc& c : cases) {
    plan::Brief b = salesBrief();
    b.Limitation = "Замеры на стенде.";
    std::vector<plan::BriefComputation> kept;
    // Each kept computation is copied by id from a fresh brief, so the ids list sets both which
    // computations run and their order.
    for (const std::string& id : c.ids) kept.push_back(planComputationOf(salesBrief(), id));
    b.Computations = kept;
    const render::BriefPageData d = BriefPageDataOf(runOf(b), "en", b);
    EXPECT_FALSE(d.Hero) << c.name;
    EXPECT_EQ(d.Insufficient, c.want) << c.name;
    EXPECT_EQ(d.Question, b.Question);
    EXPECT_EQ(d.Limitation, "Замеры на стенде.");
  }
}

// ---- Blocks ----

TEST(BriefView, BlockTableRowByRow) {
  // The message appended when a block's kind does not fit its computation's op. An unknown
  // computation contributes an empty op.
  const auto unsupported = [](std::string kind, std::string op) {
    return "блок вида \"" + kind + "\" для операции \"" + op +
           "\" в этой версии не поддержан — данные доступны в таблице измерений";
  };
  // Records what a block shows: nothing but text, a threshold chart, the whole measurement table,
  // a rank table, or the whole dataset.
  enum class has { none, chart, measurements, rank, dataset };
  struct row {
    std::string name;
    plan::BriefBlock block;
    std::string kind, text;
    has shows;
  };
  // A chart or table over a computation with a reason turns into text: the block's text, a space,
  // then the reason, or the reason alone when the text is empty. Charts exist only for threshold
  // steps. Tables show the whole dataset for threshold and ratio computations and the ranked rows
  // for rankings. Kind matching is case-sensitive, and an unknown kind becomes a text block with
  // no message added.
  const std::vector<row> cases = {
      {"a chart of a computation without answer",
       {"chart", "low", "T", "Вступление."},
       "text",
       "Вступление. " + kLowReason,
       has::none},
      {"a table of a ranking without rows",
       {"table", "none", "T", ""},
       "text",
       kNoRankReason,
       has::none},
      {"a text block never carries a reason",
       {"text", "low", "T", "Только текст."},
       "text",
       "Только текст.",
       has::none},
      {"a chart of a threshold step",
       {"chart", "cap", "T", "Кривая."},
       "chart",
       "Кривая.",
       has::chart},
      {"a table of a threshold step",
       {"table", "cap", "T", "Все замеры."},
       "table",
       "Все замеры.",
       has::measurements},
      {"a table of a ranking", {"table", "top", "T", "Топ."}, "table", "Топ.", has::rank},
      {"a table of a ratio", {"table", "share", "T", "Данные."}, "table", "Данные.", has::dataset},
      {"a text block of a threshold step",
       {"text", "cap", "T", "Итог."},
       "text",
       "Итог.",
       has::none},
      {"a chart of a ranking",
       {"chart", "top", "T", "Топ."},
       "text",
       "Топ. " + unsupported("chart", "rank_table"),
       has::none},
      {"a chart of a ratio",
       {"chart", "share", "T", ""},
       "text",
       unsupported("chart", "ratio_of_sums"),
       has::none},
      {"a table of an unknown computation",
       {"table", "nope", "T", "x"},
       "text",
       "x " + unsupported("table", ""),
       has::none},
      {"a chart without computation",
       {"chart", "", "T", ""},
       "text",
       unsupported("chart", ""),
       has::none},
      {"a kind in capitals is a text block",
       {"Chart", "cap", "T", "Как есть."},
       "text",
       "Как есть.",
       has::none},
      {"an unknown kind is a text block", {"diagram", "nope", "T", ""}, "text", "", has::none},
  };
  // All blocks go into one brief and one run, so the view must keep their order one for one.
  plan::Brief b = salesBrief();
  for (const row& c : cases) b.Blocks.push_back(c.block);
  const BriefRun run = runOf(b);
  const render::BriefPageData d = BriefPageDataOf(run, "", b);
  ASSERT_EQ(d.Blocks.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const row& c = cases[i];
    const render::BriefBlockData& got = d.Blocks[i];
    EXPECT_EQ(got.Kind, c.kind) << c.name;
    EXPECT_EQ(got.Title, "T") << c.name;
    EXPECT_EQ(got.Text, c.text) << c.name;
    EXPECT_EQ(got.Chart.has_value(), c.shows == has::chart) << c.name;
    EXPECT_EQ(got.Table.has_value(),
              c.shows == has::measurements || c.shows == has::rank || c.shows == has::dataset)
        << c.name;
    if (!got.Table) continue;
    if (c.shows == has::rank) {
      // The rank value header gains the column's unit as ", EUR", and the label column "region"
      // stays bare. With a descending sort and a limit of 2, East and North remain.
      EXPECT_EQ(got.Table->Headers, (std::vector<std::string>{"region", "revenue, EUR"})) << c.name;
      EXPECT_EQ(cellsOf(*got.Table),
                (std::vector<std::vector<std::string>>{{"East", "2000"}, {"North", "1200"}}));
      continue;
    }
    // The whole table, every column and row, without a cut.
    EXPECT_EQ(got.Table->Headers,
              (std::vector<std::string>{"load", "latency", "region", "revenue", "cost", "blank"}))
        << c.name;
    EXPECT_EQ(cellsOf(*got.Table),
              (std::vector<std::vector<std::string>>{{"100", "150", "North", "1200", "1000", "—"},
                                                     {"200", "180", "South", "800", "500", ""},
                                                     {"300", "250", "East", "2000", "1500", "—"}}))
        << c.name;
    // A whole table carries no total, no limit and no coverage line.
    EXPECT_EQ(got.Table->NTotal, 0) << c.name;
    EXPECT_EQ(got.Table->Limit, 0) << c.name;
    EXPECT_EQ(got.Table->Coverage, "") << c.name;
  }
}

// ---- Chart ----

TEST(BriefView, ChartOfTwelveMeasurements) {
  parser::TableBuilder tb({{"load", Type::kNumber}, {"latency", Type::kNumber}});
  for (int i = 1; i <= 12; ++i) {
    // Load runs 100 to 1200 and latency is 10 times the step, with the fifth latency (load 500)
    // left null.
    const Cell row[] = {Cell::Number(100.0 * i), i == 5 ? Cell::Null() : Cell::Number(10.0 * i)};
    tb.AppendRow(row);
  }
  const parser::Table t = tb.Finish();
  // The threshold label gains " — <origin>" only when an origin is set.
  for (const std::string origin : {"", "SLO p95"}) {
    plan::Brief b;
    b.BriefVersion = 1;
    b.Computations = {threshold("cap", 60, origin)};
    b.Units = {{"load", "users"}, {"latency", "ms"}};
    b.Blocks = {{"chart", "cap", "Кривая", ""}};
    auto run = ExecuteBrief(b, t);
    ASSERT_TRUE(run) << run.error().Message();
    const render::BriefPageData d = BriefPageDataOf(*run, "", b);
    ASSERT_EQ(d.Blocks.size(), 1u);
    ASSERT_TRUE(d.Blocks[0].Chart);
    const render::BriefThresholdChart& c = *d.Blocks[0].Chart;
    EXPECT_EQ(c.XCol, "load");
    EXPECT_EQ(c.YCol, "latency");
    EXPECT_EQ(c.XUnit, "users");
    EXPECT_EQ(c.YUnit, "ms");
    EXPECT_EQ(c.Threshold, 60);
    EXPECT_EQ(c.ThresholdLabel, origin.empty() ? "порог 60 ms" : "порог 60 ms — SLO p95");
    // Twelve measurements give eleven chart rows because the row with a null latency is dropped.
    // That drop makes Rows[4] the load 600 point.
    ASSERT_EQ(c.Rows.size(), 11u);
    std::vector<std::string> labels;
    for (const render::BriefChartRow& r : c.Rows) {
      // Every highlighted row carries a label and every other row carries none.
      EXPECT_EQ(r.Highlight, !r.Label.empty());
      if (r.Highlight) labels.push_back(r.Label);
    }
    // Latency 60 equals the threshold and still counts as within, so the highlighted pair is the
    // last point within (600 · 60) and the next point (700 · 70).
    EXPECT_EQ(labels, (std::vector<std::string>{"600 · 60", "700 · 70"}));
    EXPECT_EQ(c.Rows[4], (render::BriefChartRow{600, 60, true, "600 · 60"}));
    EXPECT_EQ(c.Rows[3], (render::BriefChartRow{400, 40, false, ""}));
  }
}

// ---- Rank table coverage ----

TEST(BriefView, RankCoverageInThePlanLanguage) {
  parser::TableBuilder tb({{"region", Type::kString}, {"revenue", Type::kNumber}});
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) names.push_back("r" + std::to_string(i));
  for (int i = 0; i < 25; ++i) {
    const Cell row[] = {Cell::Text(names[static_cast<size_t>(i)]), Cell::Number(i)};
    tb.AppendRow(row);
  }
  const parser::Table t = tb.Finish();
  struct tc {
    std::string planLang, pageLang;
    int64_t limit;
    std::string want;
  };
  // The coverage line follows the plan's language, not the page's. An empty plan language, "ru-RU"
  // and "RU" give Russian, while "en" and "de" give English. It appears only when a positive limit
  // cuts rows, so limits of 0, 25 and 30 give none, and 24 gives "24 of 25".
  const std::vector<tc> cases = {
      {"en", "", 10, "showing 10 of 25"},
      {"", "en", 10, "показаны 10 из 25"},
      {"ru-RU", "en", 10, "показаны 10 из 25"},
      {"RU", "en", 10, "показаны 10 из 25"},
      {"de", "ru", 10, "showing 10 of 25"},
      {"en", "", 0, ""},
      {"en", "", 25, ""},
      {"", "", 30, ""},
      {"", "", 24, "показаны 24 из 25"},
  };
  for (const tc& c : cases) {
    plan::Brief b;
    b.BriefVersion = 1;
    b.Lang = c.planLang;
    b.Computations = {{.ID = "top",
                       .Op = "rank_table",
                       .Columns = {"region", "revenue"},
                       .Sort = "asc",
                       .Limit = c.limit}};
    b.Blocks = {{"table", "top", "Топ", ""}};
    auto run = ExecuteBrief(b, t);
    ASSERT_TRUE(run) << run.error().Message();
    const render::BriefPageData d = BriefPageDataOf(*run, c.pageLang, b);
    ASSERT_TRUE(d.Blocks[0].Table);
    const render::BriefTable& table = *d.Blocks[0].Table;
    const std::string where = c.planLang + "/" + c.pageLang + "/" + std::to_string(c.limit);
    EXPECT_EQ(table.Coverage, c.want) << where;
    // NTotal always counts all 25 rows, and Limit echoes the plan's value even when it is 0 or
    // larger than the table.
    EXPECT_EQ(table.NTotal, 25) << where;
    EXPECT_EQ(table.Limit, c.limit) << where;
    EXPECT_EQ(table.Headers, (std::vector<std::string>{"region", "revenue"})) << where;
    // The number of rows expected on the page: the limit when it cuts the table, otherwise all 25.
    const size_t shown = c.limit > 0 && c.limit < 25 ? static_cast<size_t>(c.limit) : 25;
    ASSERT_EQ(table.RowCount(), shown) << where;
    // The ascending sort puts r0 with revenue 0 first, and the last shown row is the one just
    // below the cut.
    EXPECT_EQ(cellsOf(table)[0], (std::vector<std::string>{"r0", "0"})) << where;
    EXPECT_EQ(cellsOf(table)[shown - 1], (std::vector<std::string>{"r" + std::to_string(shown - 1),
                                                                   std::to_string(shown - 1)}))
        << where;
  }
}

// A ranking or a dataset shown whole is written from the table's cells:
// the view makes no text per cell.
TEST(BriefView, LargeTablesKeepNoCellTexts) {
  const parser::Table t = salesTable();
  // The dataset table keeps no cell texts of its own, yet reports the source table's three rows.
  const render::BriefTable whole = briefDatasetTable(t);
  EXPECT_TRUE(whole.Rows.empty());
  EXPECT_EQ(whole.RowCount(), 3u);
  plan::Brief b = salesBrief();
  const BriefRun run = runOf(b);
  // Takes a pointer to the ranking result together with its computation, the brief and the run's
  // dataset. The cells are read from that dataset.
  const auto rank = briefRankTable(&*run.ResultByID("top")->RankTable, planComputationOf(b, "top"),
                                   b, run.Dataset);
  ASSERT_TRUE(rank);
  EXPECT_TRUE(rank->Rows.empty());
  EXPECT_EQ(rank->RowCount(), 2u);
  // A null ranking result gives no table at all.
  EXPECT_FALSE(briefRankTable(nullptr, planComputationOf(b, "top"), b, run.Dataset));
}

// Labels and texts from the data and the plan reach the page as text: a
// ranked label written from the table's cells is escaped like any other.
TEST(BriefView, HostileLabelsReachThePageEscaped) {
  const std::string evil = "<img src=x onerror=alert(1)>";
  const std::string question = "</title><script>alert(2)</script>";
  parser::TableBuilder tb({{"region", Type::kString}, {"revenue", Type::kNumber}});
  const Cell rows[][2] = {{Cell::Text(evil), Cell::Number(5)}, {Cell::Text("Юг"), Cell::Number(3)}};
  for (const auto& r : rows) tb.AppendRow(r);
  plan::Brief b;
  b.BriefVersion = 1;
  b.Question = question;
  b.Computations = {{.ID = "top", .Op = "rank_table", .Columns = {"region", "revenue"}}};
  b.Answer = plan::BriefAnswer{.Label = evil, .Value = {"top", "rows[0].region"}};
  b.Blocks = {{"table", "top", evil, evil}};
  auto run = ExecuteBrief(b, tb.Finish());
  ASSERT_TRUE(run) << run.error().Message();
  const render::BriefPageData d = BriefPageDataOf(*run, "", b);
  // The page is rendered over the run's dataset, named "table", so cells reach the HTML from that
  // dataset.
  std::vector<plan::NamedTable> tables(1);
  tables[0].Name = "table";
  tables[0].Table = run->Dataset;
  auto html = render::RenderBriefPage(tables, d, render::PageOptions{});
  ASSERT_TRUE(html) << html.error().Message();
  // Neither raw string may appear anywhere in the page.
  EXPECT_EQ(html->find(evil), std::string::npos);
  EXPECT_EQ(html->find(question), std::string::npos);
  const std::string escaped = "&lt;img src=x onerror=alert(1)&gt;";
  // A label read from the dataset for the rank table is escaped like text from the plan, and the
  // number 5 follows in the next cell.
  EXPECT_NE(html->find("<td>" + escaped + "</td><td>5</td>"), std::string::npos);
  EXPECT_NE(html->find("<div class=\"hero-value\">" + escaped + "</div>"), std::string::npos);
  // The question lands in the h1 escaped, so its "</title>" cannot close the document's title.
  EXPECT_NE(html->find("<h1>&lt;/title&gt;&lt;script&gt;alert(2)&lt;/script&gt;</h1>"),
            std::string::npos);
}

}  // namespace
}  // namespace orvinta::report
