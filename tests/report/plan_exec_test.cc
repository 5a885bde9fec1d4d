// The execution of an analysis plan into the registry: skipped items, the
// unit fill and the registration failure.

#include <gtest/gtest.h>

#include "parser/parser.h"
#include "profile/profile.h"
#include "report/errors.h"
#include "report/internal/pages.h"

namespace orvinta::report {
namespace {

// Four rows with a text column, two numeric columns and a date column. With units, every column
// gets a different unit, so a unit taken from the wrong column is caught.
llm::DatasetRef salesRef(bool withUnits) {
  llm::DatasetRef r;
  r.Name = "sales";
  r.Table = *parser::Parse(std::string("region,amount,qty,day\n"
                                       "North,10,1,2024-01-05\n"
                                       "South,20,2,2024-02-05\n"
                                       "North,30,3,2024-03-05\n"
                                       "East,5,4,2024-03-06\n"),
                           "csv");
  r.Profile = profile::Build(r.Table);
  if (withUnits) {
    // Every column has a unit, so a fill from the wrong column shows.
    r.Semantics = {
        {.Name = "region", .Role = "categorical", .Reasons = {}, .Unit = "zone", .Weight = false},
        {.Name = "amount",
         .Role = "measure_additive",
         .Reasons = {},
         .Unit = "RUB",
         .Weight = false},
        {.Name = "qty", .Role = "measure_additive", .Reasons = {}, .Unit = "kg", .Weight = true},
        {.Name = "day", .Role = "time", .Reasons = {}, .Unit = "day", .Weight = false},
    };
  }
  return r;
}

// The question is derived from the ID, so copying it into the result can be checked.
llm::AnalysisPlanItem item(std::string id, std::string op, std::vector<std::string> columns,
                           std::string agg = "", std::string grain = "",
                           std::string dataset = "sales") {
  llm::AnalysisPlanItem it;
  it.ID = std::move(id);
  it.Dataset = std::move(dataset);
  it.Op = std::move(op);
  it.Columns = std::move(columns);
  it.Question = "q " + it.ID;
  it.Agg = std::move(agg);
  it.Grain = std::move(grain);
  return it;
}

// Both passes run the same plan. With semantics, a result takes the unit of the column it
// measures; without them, every unit is empty.
TEST(ExecutePlan, UnitsFromTheMeasuredColumn) {
  struct Case {
    const char* name;
    llm::AnalysisPlanItem item;
    std::string unitWithUnits;  // the result's unit when the dataset has units
  };
  // For group_stat and period_stat the measured column is the second one, so a count names no
  // measured column and gets no unit. weighted_mean measures its first column, so it gets RUB and
  // not the kg of its weight column.
  const Case cases[] = {
      {"a sum per group takes its measure's unit",
       item("g1", "group_stat", {"region", "amount"}, "sum"), "RUB"},
      {"a count per group measures no column", item("g2", "group_stat", {"region"}, "count"), ""},
      {"a count per period measures no column",
       item("p1", "period_stat", {"day"}, "count", "month"), ""},
      {"a mean per period", item("p2", "period_stat", {"day", "qty"}, "mean", "month"), "kg"},
      {"describe", item("d1", "describe", {"qty"}), "kg"},
      {"a weighted mean takes the value's unit, not the weight's",
       item("w1", "weighted_mean", {"amount", "qty"}), "RUB"},
  };
  for (bool withUnits : {true, false}) {
    std::vector<llm::DatasetRef> refs{salesRef(withUnits)};
    llm::AnalysisPlan plan;
    for (const Case& c : cases) plan.Items.push_back(c.item);
    runJournal journal;
    // Results and journal records come out in plan order, which lets index i pair each result with
    // its case.
    auto reg = executePlan(refs, plan, journal, std::nullopt);
    ASSERT_TRUE(reg) << reg.error().Message();
    std::vector<results::Result> all = reg->All();
    ASSERT_EQ(all.size(), std::size(cases));
    for (size_t i = 0; i < all.size(); ++i) {
      const Case& c = cases[i];
      EXPECT_EQ(all[i].ID, c.item.ID) << c.name;
      EXPECT_EQ(all[i].Question, c.item.Question) << c.name;
      EXPECT_EQ(all[i].Unit, withUnits ? c.unitWithUnits : "") << c.name << " units " << withUnits;
      EXPECT_EQ(journal.operations()[i].Status, "executed") << c.name;
    }
  }
}

// Running the same correlation with and without semantics yields the same unit, so no column unit
// is applied to it.
TEST(ExecutePlan, OtherOperationsKeepTheirOwnUnit) {
  std::vector<llm::DatasetRef> refs{salesRef(true)};
  llm::AnalysisPlan plan;
  plan.Items.push_back(item("c1", "pearson", {"amount", "qty"}));
  runJournal journal;
  auto reg = executePlan(refs, plan, journal, std::nullopt);
  ASSERT_TRUE(reg);
  // The same journal is reused for the second run, which matters only for the units compared here.
  llm::AnalysisPlan bare = plan;
  std::vector<llm::DatasetRef> bareRefs{salesRef(false)};
  auto plain = executePlan(bareRefs, bare, journal, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(reg->All()[0].Unit, plain->All()[0].Unit) << "no column unit reaches a correlation";
  EXPECT_NE(reg->All()[0].Unit, "RUB");
}

// An unknown dataset and an unknown column both skip their item with a reason, while the plan goes
// on; only "ok" reaches the registry.
TEST(ExecutePlan, SkippedItemsAndTheirRecords) {
  std::vector<llm::DatasetRef> refs{salesRef(true)};
  llm::AnalysisPlan plan;
  plan.Items.push_back(item("u1", "describe", {"amount"}, "", "", "orders"));
  plan.Items.push_back(item("x1", "describe", {"nope"}));
  plan.Items.push_back(item("ok", "describe", {"amount"}));
  plan.Items.push_back(item("u2", "pearson", {"amount", "qty"}, "", "", "orders"));
  runJournal journal;
  auto reg = executePlan(refs, plan, journal, std::nullopt);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Len(), 1u);
  const auto& ops = journal.operations();
  ASSERT_EQ(ops.size(), 4u) << "one record per item, in plan order";
  EXPECT_EQ(ops[0], (Operation{.ID = "u1",
                               .Op = "describe",
                               .Dataset = "orders",
                               .Columns = {"amount"},
                               .Question = "q u1",
                               .Status = "skipped",
                               .Reason = "unknown dataset \"orders\" (contract drift)"}));
  EXPECT_EQ(ops[1].Status, "skipped");
  // The reason for an unknown column names the column.
  EXPECT_EQ(ops[1].Reason.find("nope") != std::string::npos, true) << ops[1].Reason;
  EXPECT_EQ(ops[2].Status, "executed");
  EXPECT_TRUE(ops[2].Reason.empty());
  EXPECT_EQ(ops[3].Reason, "unknown dataset \"orders\" (contract drift)");

  // Nothing executable: an empty registry whose JSON is "[]".
  llm::AnalysisPlan drift;
  drift.Items.push_back(item("a", "describe", {"amount"}, "", "", "gone"));
  runJournal j2;
  auto empty = executePlan(refs, drift, j2, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->JSON(), "[]");
}

// The second "a1" fails to register and ends the run with the generic exit code. The journal holds
// just the first record, so the failing item is not recorded and "a2" is never executed.
TEST(ExecutePlan, ARegistrationFailureEndsTheRun) {
  std::vector<llm::DatasetRef> refs{salesRef(false)};
  llm::AnalysisPlan plan;
  plan.Items.push_back(item("a1", "describe", {"amount"}));
  plan.Items.push_back(item("a1", "describe", {"qty"}));
  plan.Items.push_back(item("a2", "describe", {"qty"}));
  runJournal journal;
  auto reg = executePlan(refs, plan, journal, std::nullopt);
  ASSERT_FALSE(reg);
  EXPECT_EQ(ExitCodeOf(reg.error()), kExitGeneric);
  EXPECT_EQ(reg.error().Message(),
            "results registry: add \"a1\": results: duplicate result id \"a1\"");
  ASSERT_EQ(journal.operations().size(), 1u) << "the records made before stay";
  EXPECT_EQ(journal.operations()[0].Status, "executed");
}

}  // namespace
}  // namespace orvinta::report
