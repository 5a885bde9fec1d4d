#include "render/internal/content.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "jsonx/jsonx.h"
#include "parser/parser.h"
#include "render/render.h"

namespace orvinta::render {
namespace {

using namespace testing;

const labels& en = englishLabels();
const labels& ru = russianLabels();

TEST(RenderNum, GeneralForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::string_view want;
  } cases[] = {
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123456, "123456"},
      {1e6, "1e+06"},     {1.5e6, "1.5e+06"}, {2.50, "2.5"},
      {0.5, "0.5"},       {-3, "-3"},         {1234567, "1.234567e+06"},
      {1e100, "1e+100"},  {0, "0"},           {std::nan(""), "NaN"},
      {inf, "+Inf"},      {-inf, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderNum(c.v), c.want) << c.v;
}

results::Result result(std::string id) {
  results::Result r;
  r.ID = std::move(id);
  r.Op = "describe";
  r.Dataset = "sales";
  r.Columns = {"amount"};
  r.Question = "How large are orders?";
  r.NTotal = 10;
  r.NValid = 8;
  r.Available = true;
  r.Method = "mean of valid values";
  r.Limit = "small sample";
  return r;
}

TEST(EvidenceCard, ValueLines) {
  struct Case {
    std::string_view name;
    results::Result r;
    std::string_view en, ru;
  } cases[] = {
      {"value and unit",
       [] {
         auto r = result("a");
         r.Value = 0.5;
         r.Unit = "share";
         return r;
       }(),
       "0.5 share", "0.5 share"},
      {"the space stays without a unit",
       [] {
         auto r = result("a");
         r.Value = 1500000;
         return r;
       }(),
       "1.5e+06 ", "1.5e+06 "},
      {"an effect size",
       [] {
         auto r = result("a");
         r.Value = 0.5;
         r.Unit = "share";
         r.EffectSize = 0.8;
         r.EffectUnit = "d";
         r.EffectSizeReason = "ignored when there is a size";
         return r;
       }(),
       "0.5 share · effect_size 0.8 d", "0.5 share · effect_size 0.8 d"},
      {"an effect size that was not computed",
       [] {
         auto r = result("a");
         r.Value = 2;
         r.Unit = "EUR";
         r.EffectSizeReason = "zero variance";
         return r;
       }(),
       "2 EUR · effect size not computed (zero variance)",
       "2 EUR · размер эффекта не вычислен (zero variance)"},
      {"available without a value", result("a"), "—", "—"},
      {"not available, no reason",
       [] {
         auto r = result("a");
         r.Available = false;
         r.Value = 3;  // not shown
         return r;
       }(),
       "not computed (—)", "не вычислено (—)"},
      {"not available with a reason",
       [] {
         auto r = result("a");
         r.Available = false;
         r.Reason = "fewer than 3 values";
         return r;
       }(),
       "not computed (fewer than 3 values)", "не вычислено (fewer than 3 values)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildEvidenceCard(c.r, en).Value, c.en);
    EXPECT_EQ(buildEvidenceCard(c.r, ru).Value, c.ru);
  }
}

TEST(EvidenceCard, CountsStabilityAndTheRest) {
  auto r = result("r1");
  r.Value = 0.42;
  r.ValueWithout = 0.39;
  r.Stability = "stable";
  r.Stats = {{"median", 3}, {"mean", 2.5}, {"Max", 9}, {"n_valid", 8}, {"n", 10}};
  r.Filter = "region eq North";
  evidenceCard card = buildEvidenceCard(r, en);
  EXPECT_EQ(card,
            (evidenceCard{"r1", "0.42 ",
                          "Max 9; mean 2.5; median 3; n 10; n_valid 8; filter: region eq North",
                          "mean of valid values", "8 of 10",
                          "Without the most influential point: 0.39 (stable)", "small sample"}));
  EXPECT_EQ(buildEvidenceCard(r, ru).Sample, "8 из 10");
  EXPECT_EQ(buildEvidenceCard(r, ru).Stability, "Без самой влиятельной точки: 0.39 (устойчиво)");
  r.Stability.clear();
  EXPECT_EQ(buildEvidenceCard(r, en).Stability, "");
  r.Stability = "unstable";
  r.ValueWithout.reset();
  EXPECT_EQ(buildEvidenceCard(r, en).Stability, "");
}

results::Result groups(int n) {
  auto r = result("g");
  r.Op = "group_stat";
  r.Columns = {"amount", "region"};
  r.Unit = "EUR";
  r.Value = 100;
  for (int i = 0; i < n; ++i) {
    results::GroupStat g;
    g.Label = "G" + std::to_string(i + 1);
    g.N = i + 1;
    if (i != 1) g.Value = 10.5 * (i + 1);
    if (i == 0) g.Share = 0.25;
    r.Groups.push_back(g);
  }
  return r;
}

TEST(EvidenceDetails, GroupLinesAreCapped) {
  const results::Result r = groups(7);
  EXPECT_EQ(buildEvidenceCard(r, en).Details,
            "G1: 10.5 EUR (n=1, share 0.25); G2: — (n=2); G3: 31.5 EUR (n=3); G4: 42 EUR (n=4); "
            "G5: 52.5 EUR (n=5); +2 more groups");
  const std::vector<results::Result> all = {r};
  std::vector<registryRow> rows = buildRegistryRows(all, en);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Result,
            "100 EUR · G1: 10.5 EUR (n=1, share 0.25); G2: — (n=2); G3: 31.5 EUR (n=3); "
            "+4 more groups");
  // Period lines likewise; a group without unit shows the bare value; no
  // more-groups part when all are listed.
  results::Result p = groups(2);
  p.Op = "period_stat";
  p.Unit.clear();
  EXPECT_EQ(evidenceDetails(5, p), "G1: 10.5 (n=1, share 0.25); G2: — (n=2)");
  // Other operations list no groups.
  p.Op = "group_diff";
  EXPECT_EQ(evidenceDetails(5, p), "");
  EXPECT_EQ(evidenceDetails(0, groups(2)), "+2 more groups");
}

TEST(RegistryRows, OneLinePerResult) {
  auto withStats = result("d1");
  withStats.Value = 12.5;
  withStats.Unit = "EUR";
  withStats.Stats = {{"mean", 12.5}};
  withStats.Filter = "x gt 1";
  auto withoutValue = withStats;
  withoutValue.ID = "d2";
  withoutValue.Value.reset();
  auto failed = result("d3");
  failed.Available = false;
  failed.Reason = "no valid values";
  failed.Dataset.clear();
  failed.Columns.clear();
  failed.Question.clear();
  auto failedGroups = groups(1);
  failedGroups.ID = "g0";
  failedGroups.Available = false;
  failedGroups.Reason = "one group only";
  auto bare = result("d4");
  bare.Columns = {"a", "b"};
  bare.Dataset.clear();
  const std::vector<results::Result> all = {withStats, withoutValue, failed, failedGroups, bare};
  const std::vector<registryRow> want = {
      {"d1", "describe · sales (amount)", "How large are orders?", "12.5 EUR", "8 of 10"},
      {"d2", "describe · sales (amount)", "How large are orders?", "mean 12.5; filter: x gt 1",
       "8 of 10"},
      {"d3", "describe", "", "not computed (no valid values)", "8 of 10"},
      {"g0", "group_stat · sales (amount, region)", "How large are orders?",
       "not computed (one group only) · G1: 10.5 EUR (n=1, share 0.25)", "8 of 10"},
      {"d4", "describe (a, b)", "How large are orders?", "", "8 of 10"},
  };
  EXPECT_EQ(buildRegistryRows(all, en), want);
  EXPECT_EQ(buildRegistryRows(all, ru)[2].Result, "не вычислено (no valid values)");
  EXPECT_EQ(buildRegistryRows(all, ru)[0].Sample, "8 из 10");
  EXPECT_TRUE(buildRegistryRows({}, en).empty());
}

TEST(StatementDataList, CardsForKnownEvidenceOnly) {
  std::map<std::string, results::Result> byID;
  auto r = result("r1");
  r.Value = 3;
  byID["r1"] = r;
  const std::vector<plan::Statement> statements = {
      {"Orders average 3.", "fact", "", "", "r1", std::nullopt},
      {"Maybe seasonal.", "interpretation", "A promotion", "A flat next year", "", std::nullopt},
      {"Cites nothing known.", "assumption", "", "", "r9", std::nullopt},
      {"Odd confidence.", "hunch", "", "", "", std::nullopt},
  };
  statementsBlock block = statementDataList(statements, byID, ru);
  EXPECT_EQ(block.AlternativesLabel, "Альтернативы:");
  EXPECT_EQ(block.RefutedByLabel, "Что опровергло бы:");
  EXPECT_EQ(block.EvidenceSummary, "Проверить");
  EXPECT_EQ(block.EvidenceValue, "Значение:");
  EXPECT_EQ(block.EvidenceMethod, "Метод:");
  EXPECT_EQ(block.EvidenceSample, "Выборка:");
  EXPECT_EQ(block.EvidenceLimit, "Ограничение:");
  ASSERT_EQ(block.Items.size(), 4u);
  EXPECT_EQ(block.Items[0],
            (statementData{"fact", "Факт", "Orders average 3.", "", "", buildEvidenceCard(r, ru)}));
  EXPECT_EQ(block.Items[1], (statementData{"interpretation", "Интерпретация", "Maybe seasonal.",
                                           "A promotion", "A flat next year", std::nullopt}));
  EXPECT_FALSE(block.Items[2].Evidence);
  EXPECT_EQ(block.Items[3].ConfidenceLabel, "hunch");

  EXPECT_EQ(statementDataList({}, byID, en), statementsBlock{});
}

plan::NamedTable named(std::string name, parser::Table t) {
  plan::NamedTable nt;
  nt.Name = std::move(name);
  nt.Table = std::move(t);
  return nt;
}

TEST(BuildQuality, ColumnsRangesAndShares) {
  const parser::Table t =
      MakeTable({{"two_of_three", Type::kNumber},
                 {"full", Type::kNumber},
                 {"same_day", Type::kDate},
                 {"span", Type::kDate},
                 {"none", Type::kString},
                 {"big", Type::kNumber}},
                {{N(5), N(5), T("2024-01-01"), T("2024-05-01"), Null(), N(1e6)},
                 {Null(), N(5), T("2024-01-01"), T("2023-01-01"), Null(), N(1.5e6)},
                 {Null(), N(5), Null(), Null(), Null(), N(0.00001)},
                 {N(5), N(5), T("2024-01-01"), T("2024-01-01"), Null(), Null()}});
  // Rows 0..3: two_of_three misses 2 of 4; use a 3-row table for 66.7%.
  const parser::Table three = MakeTable({{"x", Type::kNumber}, {"y", Type::kString}},
                                        {{Null(), T("a")}, {Null(), T("a")}, {N(5), T("a")}});
  const parser::Table eight = MakeTable(
      {{"x", Type::kNumber}}, {{Null()}, {N(1)}, {N(2)}, {N(3)}, {N(4)}, {N(5)}, {N(6)}, {N(7)}});
  const std::vector<plan::NamedTable> tables = {named("main", t), named("three", three),
                                                named("eight", eight)};
  std::vector<qualityDataset> q = buildQuality(tables, en);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Name, "main");
  EXPECT_EQ(q[0].RowsLabel, "4 rows");
  EXPECT_EQ(q[0].DuplicatesLabel, "0 full duplicate rows");
  EXPECT_EQ(q[0].Columns, (std::vector<qualityColumn>{
                              {"two_of_three", "number", 2, "50.0%", "5 — 5"},
                              {"full", "number", 0, "0%", "5 — 5"},
                              {"same_day", "date", 1, "25.0%", ""},
                              {"span", "date", 1, "25.0%", "2023-01-01 — 2024-05-01"},
                              {"none", "string", 4, "100.0%", ""},
                              {"big", "number", 1, "25.0%", "1e-05 — 1.5e+06"},
                          }));
  EXPECT_TRUE(q[0].Diags.empty());
  EXPECT_EQ(q[1].Columns[0].NullPct, "66.7%");
  EXPECT_EQ(q[1].DuplicatesLabel, "1 full duplicate row");
  EXPECT_EQ(q[2].Columns[0].NullPct, "12.5%");
  EXPECT_EQ(buildQuality(tables, ru)[1].RowsLabel, "3 строки");
  EXPECT_EQ(buildQuality(tables, ru)[1].DuplicatesLabel, "1 полная строка-дубликат");

  // An empty table has no shares to compute.
  const std::vector<plan::NamedTable> empty = {named("e", MakeTable({{"x", Type::kNumber}}, {}))};
  EXPECT_EQ(buildQuality(empty, en)[0].Columns[0], (qualityColumn{"x", "number", 0, "0%", ""}));
}

TEST(BuildQuality, UsesAGivenProfile) {
  plan::NamedTable nt = named("p", MakeTable({{"x", Type::kNumber}}, {{N(1)}, {N(2)}}));
  auto p = std::make_shared<profile::Profile>(profile::Build(nt.Table));
  p->FullDuplicates = 7;
  p->Columns[0].Nulls = 1;
  p->Columns[0].Min = 0.5;
  nt.Profile = p;
  const std::vector<plan::NamedTable> tables = {nt};
  std::vector<qualityDataset> q = buildQuality(tables, en);
  EXPECT_EQ(q[0].DuplicatesLabel, "7 full duplicate rows");
  EXPECT_EQ(q[0].Columns[0], (qualityColumn{"x", "number", 1, "50.0%", "0.5 — 2"}));
}

parser::Table withDiags(std::vector<parser::ColumnDiag> diags) {
  parser::TableBuilder b({{"price", Type::kString}});
  return b.Finish(std::move(diags));
}

TEST(InferenceDiags, LinesInBothLanguages) {
  parser::ColumnDiag number;
  number.Name = "price";
  number.Candidate = "number";
  number.Recognized = 8;
  number.Total = 10;
  number.Samples = {{3, "n/a"}, {7, "12,5"}};
  parser::ColumnDiag date;
  date.Name = "when";
  date.Candidate = "date";
  date.Recognized = 1;
  date.Total = 3;
  date.Reasons = {"day-first dates (2 value(s))", "mixed separators (1 value(s))"};
  date.Samples = {{2, "say \"hi\"\t\\"}, {3, "Пн"}};
  parser::ColumnDiag other;
  other.Name = "flag";
  other.Candidate = "boolean";
  other.Recognized = 0;
  other.Total = 1;
  parser::ColumnDiag none;
  none.Name = "x";
  none.Total = 2;
  none.Reasons = {"missing-value markers (2 value(s))"};
  none.Samples = {{1, "NA"}, {2, "n/a"}};
  parser::ColumnDiag single = none;
  single.Total = 1;
  single.Reasons.clear();
  single.Samples.clear();

  const parser::Table t = withDiags({number, date, other, none, single});
  EXPECT_EQ(
      inferenceDiags(t, en),
      (std::vector<std::string>{
          R"(price: looks like number — 8 of 10 values recognized; first offending cells: 3: "n/a", 7: "12,5")",
          R"(when: looks like date — 1 of 3 values recognized; day-first dates (2 value(s)); mixed separators (1 value(s)); first offending cells: 2: "say \"hi\"\t\\", 3: "Пн")",
          "flag: looks like boolean — 0 of 1 values recognized",
          R"(x: no value recognized as number, boolean or date (2 values); missing-value markers (2 value(s)); first offending cells: 1: "NA", 2: "n/a")",
          "x: no value recognized as number, boolean or date (1 value)",
      }));
  EXPECT_EQ(
      inferenceDiags(t, ru),
      (std::vector<std::string>{
          R"(price: похоже на число — распознано 8 из 10 значений; первые проблемные ячейки: 3: "n/a", 7: "12,5")",
          R"(when: похоже на дату — распознано 1 из 3 значений; day-first dates (2 value(s)); mixed separators (1 value(s)); первые проблемные ячейки: 2: "say \"hi\"\t\\", 3: "Пн")",
          "flag: похоже на булево — распознано 0 из 1 значений",
          R"(x: ни одно значение не распознано как число, булево или дата (2 значения); missing-value markers (2 value(s)); первые проблемные ячейки: 1: "NA", 2: "n/a")",
          "x: ни одно значение не распознано как число, булево или дата (1 значение)",
      }));
  EXPECT_TRUE(inferenceDiags(withDiags({}), en).empty());
  EXPECT_EQ(candidateRu("text"), "text");
}

// A column of only missing-value markers, as the CSV reader diagnoses it,
// names no candidate; its line says that nothing was recognised.
TEST(InferenceDiags, ReaderColumnWithoutCandidate) {
  auto t = parser::Parse("x,y\nNA,1\nn/a,2\n", "csv");
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->Inference().size(), 1u);
  EXPECT_EQ(t->Inference()[0].Candidate, "");
  EXPECT_EQ(
      inferenceDiags(*t, en),
      (std::vector<std::string>{
          R"(x: no value recognized as number, boolean or date (2 values); literal NA/N/A/NULL stays a value, not a missing marker (missing is an empty cell) (2 value(s)); first offending cells: 1: "NA", 2: "n/a")"}));
  EXPECT_EQ(
      inferenceDiags(*t, ru),
      (std::vector<std::string>{
          R"(x: ни одно значение не распознано как число, булево или дата (2 значения); literal NA/N/A/NULL stays a value, not a missing marker (missing is an empty cell) (2 value(s)); первые проблемные ячейки: 1: "NA", 2: "n/a")"}));
}

TEST(Provenance, SummaryLineAndKinds) {
  ProvenanceDataset d;
  d.Name = "sales";
  d.RowsTotal = 12;
  d.RowsAnchored = 11;
  d.RowsConfirmed = 9;
  EXPECT_EQ(d.SummaryLine(en), "rows: 12 · anchored: 11 · confirmed binding: 9");
  EXPECT_EQ(d.SummaryLine(ru), "строк: 12 · с якорями: 11 · подтверждённая привязка: 9");
  d.EntityColumn = "company";
  d.PeriodColumn = "year";
  d.Units = {{"price", "EUR"}, {"qty", "pcs"}};
  d.AmbiguousNotation = true;
  EXPECT_EQ(d.SummaryLine(en),
            "rows: 12 · anchored: 11 · confirmed binding: 9 · entity: company · period: year · "
            "units: price — EUR, qty — pcs · ambiguous number notation");
  EXPECT_EQ(d.SummaryLine(ru),
            "строк: 12 · с якорями: 11 · подтверждённая привязка: 9 · сущность: company · "
            "период: year · единицы: price — EUR, qty — pcs · неоднозначная числовая нотация");
  d.EntityColumn.clear();
  d.Units.clear();
  d.AmbiguousNotation = false;
  EXPECT_EQ(d.SummaryLine(en), "rows: 12 · anchored: 11 · confirmed binding: 9 · period: year");

  for (std::string_view kind : {"fact", "plan", "correction", "forecast"}) {
    ProvenanceAnchor a{"Revenue grew 5%", std::string(kind), true};
    EXPECT_EQ(a.KindLabel(en), kind);
  }
  EXPECT_EQ((ProvenanceAnchor{"", "correction", false}).KindLabel(ru), "исправление");
  EXPECT_EQ((ProvenanceAnchor{"", "plan", false}).KindLabel(ru), "план");
  EXPECT_EQ((ProvenanceAnchor{"", "fact", false}).KindLabel(ru), "факт");
  EXPECT_EQ((ProvenanceAnchor{"", "forecast", false}).KindLabel(ru), "forecast");
}

TEST(Provenance, JSONFormThroughTheStrictReader) {
  ProvenanceDataset bare;
  bare.Name = "t";
  bare.RowsTotal = 3;
  auto text = jsonx::Marshal(bare);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"name":"t","rows_total":3,"rows_anchored":0,"rows_confirmed":0})");
  ProvenanceDataset back;
  ASSERT_TRUE(jsonx::Unmarshal(*text, back));
  EXPECT_EQ(back, bare);

  ProvenanceDataset full;
  full.Name = "sales";
  full.Description = "From the annual report";
  full.Quotes = {"Revenue was 5 mln"};
  full.RowsTotal = 12;
  full.RowsAnchored = 11;
  full.RowsConfirmed = 9;
  for (int i = 0; i < 10; ++i)
    full.Anchors.push_back({"row " + std::to_string(i), "fact", i % 2 == 0});
  full.MoreAnchors = 1;
  full.EntityColumn = "company";
  full.PeriodColumn = "year";
  full.Units = {{"revenue", "mln"}};
  full.AmbiguousNotation = true;
  text = jsonx::Marshal(full);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      text->rfind(
          R"({"name":"sales","description":"From the annual report","quotes":["Revenue was 5 mln"],"rows_total":12,"rows_anchored":11,"rows_confirmed":9,)",
          0),
      0u)
      << *text;
  EXPECT_NE(text->find(R"("anchors":[{"source":"row 0","kind":"fact","confirmed":true},)"),
            std::string::npos);
  EXPECT_NE(
      text->find(
          R"("more_anchors":1,"entity_column":"company","period_column":"year","units":[{"column":"revenue","unit":"mln"}],"ambiguous_notation":true})"),
      std::string::npos);
  ASSERT_TRUE(jsonx::Unmarshal(*text, back));
  EXPECT_EQ(back, full);

  // Keys are exactly these: an unknown member is refused.
  auto bad = jsonx::Unmarshal(
      R"({"name":"t","rows_total":1,"rows_anchored":0,"rows_confirmed":0,"extra":1})", back);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("unknown field \"extra\""), std::string::npos)
      << bad.error().Message();
  auto badAnchor = jsonx::Unmarshal(
      R"({"name":"t","rows_total":1,"rows_anchored":1,"rows_confirmed":0,"anchors":[{"source":"s","kind":"fact","confirmed":true,"row":1}]})",
      back);
  ASSERT_FALSE(badAnchor);
}

}  // namespace
}  // namespace orvinta::render
