// Render inputs and the heuristic page.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "heuristics/internal/builders.h"
#include "jsonx/jsonx.h"
#include "parser/csv_reader.h"
#include "plan/plan.h"
#include "profile/profile.h"
#include "report/errors.h"
#include "report/internal/pages.h"
#include "report/report.h"
#include "runart/runart.h"
#include "test_util.h"

namespace orvinta::report {
namespace {

using testutil::recordingSink;

// Parses CSV text for the tests. A parse error is recorded as a non-fatal failure carrying the
// parser's message, and an empty table is returned, so the calling test goes on and fails on its
// own assertions rather than crashing.
parser::Table csv(std::string text) {
  auto t = parser::parseCSV(std::move(text));
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : parser::Table();
}

// Five-row table with date, region and revenue columns. A function-local static parses it once,
// and every test reads that one instance or copies it. Its regions are North, South and East, and
// its revenues are 10, 4, 7, 2 and 5, numbers several tests below count on.
const parser::Table& pagesSales() {
  static const parser::Table t =
      csv("date,region,revenue\n2024-01-05,North,10\n2024-01-20,South,4\n2024-02-03,North,7\n"
          "2024-02-10,East,2\n2024-03-01,South,5\n");
  return t;
}

// Builds a dataset reference over the table. With profiled false the Profile stays
// default-constructed, which lets tests check how an empty profile is treated downstream.
llm::DatasetRef ref(std::string name, const parser::Table& t, bool profiled = true) {
  llm::DatasetRef r;
  r.Name = std::move(name);
  if (profiled) r.Profile = profile::Build(t);
  r.Table = t;
  return r;
}

// The braced member is left empty and the flag false; an empty unit stands for a column without a
// unit in the AxisUnitsOf test.
semantics::ColumnSemantics sem(std::string name, std::string role, std::string unit = "") {
  return semantics::ColumnSemantics{std::move(name), std::move(role), {}, std::move(unit), false};
}

// Tables are paired with extracted datasets by position. The second table has no entry, so it gets
// the name "table" and an empty description. Each table is still profiled, and semantics and
// observation unit stay empty because extraction supplies neither.
TEST(TableRefs, ProfilesEachTableUnderItsName) {
  const parser::Table a = pagesSales();
  const parser::Table b = csv("x\n1\n2\n");
  ExtractedDataset ex;
  ex.Name = "prices";
  ex.Description = "from the memo";
  const ExtractedDataset exs[] = {ex};
  const parser::Table tables[] = {a, b};
  std::vector<llm::DatasetRef> refs = tableRefs(tables, exs);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].Name, "prices");
  EXPECT_EQ(refs[0].Description, "from the memo");
  EXPECT_EQ(refs[1].Name, "table");
  EXPECT_EQ(refs[1].Description, "");
  EXPECT_EQ(refs[0].Profile, profile::Build(a));
  EXPECT_EQ(refs[1].Profile.Rows, 2);
  EXPECT_TRUE(refs[0].Table == a);
  EXPECT_TRUE(refs[0].Semantics.empty());
  EXPECT_EQ(refs[0].ObservationUnit, "");
}

// Three tables with two refs. The second ref has an empty name and the third table has no ref, so
// both fall back to "table". Roles come only from a ref with semantics, and an unprofiled ref
// yields a null profile pointer rather than a pointer to an empty profile.
TEST(NamedTables, NamesRolesAndProfiles) {
  const parser::Table t = pagesSales();
  llm::DatasetRef withRoles = ref("sales", t);
  withRoles.Semantics = {sem("revenue", "measure_snapshot")};
  llm::DatasetRef unprofiled = ref("", t, false);
  const llm::DatasetRef refs[] = {withRoles, unprofiled};
  const parser::Table tables[] = {t, t, t};
  std::vector<plan::NamedTable> named = NamedTables(tables, refs);
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].Name, "sales");
  ASSERT_TRUE(named[0].Roles);
  EXPECT_EQ(named[0].Roles->at("revenue"), "measure_snapshot");
  ASSERT_NE(named[0].Profile, nullptr);
  EXPECT_EQ(*named[0].Profile, withRoles.Profile);
  EXPECT_EQ(named[1].Name, "table");
  EXPECT_FALSE(named[1].Roles);
  EXPECT_EQ(named[1].Profile, nullptr) << "an empty profile is passed as none";
  EXPECT_EQ(named[2].Name, "table");
  EXPECT_FALSE(named[2].Roles);
  EXPECT_EQ(named[2].Profile, nullptr);
  EXPECT_TRUE(named[2].Table == t);
}

// Only columns with a non-empty unit are kept, and a dataset with no such column is absent from
// the map. When two refs share the name "a", the later one replaces the earlier one whole: the
// "twice" result holds date/day and no longer holds revenue/RUB.
TEST(AxisUnitsOf, UnitsByDataset) {
  const parser::Table t = pagesSales();
  llm::DatasetRef a = ref("a", t);
  a.Semantics = {sem("revenue", "measure_additive", "RUB"), sem("region", "categorical")};
  llm::DatasetRef none = ref("b", t);
  none.Semantics = {sem("revenue", "measure_additive")};
  llm::DatasetRef again = ref("a", t);
  again.Semantics = {sem("date", "time", "day")};
  const llm::DatasetRef one[] = {a, none};
  EXPECT_EQ(AxisUnitsOf(one), (AxisUnits{{"a", {{"revenue", "RUB"}}}}));
  const llm::DatasetRef twice[] = {a, none, again};
  EXPECT_EQ(AxisUnitsOf(twice), (AxisUnits{{"a", {{"date", "day"}}}}));
  const llm::DatasetRef bare[] = {none};
  EXPECT_TRUE(AxisUnitsOf(bare).empty());
  EXPECT_TRUE(AxisUnitsOf({}).empty());
}

TEST(ProvenanceView, AnchorsCountsAndUnits) {
  std::string text = "v\n";
  // Column "v" holds the values 0 through 13, giving 14 rows.
  for (int i = 0; i < 14; ++i) text += std::to_string(i) + "\n";
  ExtractedDataset d;
  d.Name = "memo";
  d.Description = "desc";
  d.Table = csv(text);
  d.Quotes = {"q1"};
  d.EntityColumn = "v";
  d.PeriodColumn = "p";
  d.AmbiguousNotation = true;
  d.Units = std::map<std::string, std::string>{{"b", "kg"}, {"a", "RUB"}, {"Я", "шт"}};
  // 14 rows: two without a source, 12 anchored.
  for (int i = 0; i < 14; ++i)
    d.RowSources.push_back(i == 1 || i == 5 ? "" : "src" + std::to_string(i));
  d.RowKinds = {"plan", "plan", ""};               // shorter than the rows
  d.BindingConfirmed = {true, true, false, true};  // shorter too
  const ExtractedDataset ds[] = {d};
  // Worked through: rows 1 and 5 have no source, so 14 - 2 = 12 rows are anchored.
  // BindingConfirmed is true for rows 0, 1 and 3, but row 1 has no source, so 2 rows count as
  // confirmed. Rows past the end of BindingConfirmed count as unconfirmed.
  std::vector<ProvenanceDataset> view = provenanceView(ds);
  ASSERT_EQ(view.size(), 1u);
  const ProvenanceDataset& p = view[0];
  EXPECT_EQ(p.Name, "memo");
  EXPECT_EQ(p.Description, "desc");
  EXPECT_EQ(p.Quotes, std::vector<std::string>{"q1"});
  EXPECT_EQ(p.RowsTotal, 14);
  EXPECT_EQ(p.RowsAnchored, 12);
  EXPECT_EQ(p.RowsConfirmed, 2) << "rows 0 and 3; row 1 has no source";
  // Anchors keep the first ten anchored rows in row order: 0, 2, 3, 4 and 6 through 11. That makes
  // the tenth row 11, and MoreAnchors counts the 12 - 10 = 2 left out.
  ASSERT_EQ(p.Anchors.size(), 10u);
  EXPECT_EQ(p.MoreAnchors, 2);
  EXPECT_EQ(p.Anchors[0], (render::ProvenanceAnchor{"src0", "plan", true}));
  // Row 2's empty kind and row 3, which lies past the end of RowKinds, both show as "fact".
  // Confirmation likewise reads BindingConfirmed at the row's own index, so row 2 reads false.
  EXPECT_EQ(p.Anchors[1], (render::ProvenanceAnchor{"src2", "fact", false}));
  EXPECT_EQ(p.Anchors[2], (render::ProvenanceAnchor{"src3", "fact", true}));
  EXPECT_EQ(p.Anchors[9].Source, "src11");
  EXPECT_EQ(p.EntityColumn, "v");
  EXPECT_EQ(p.PeriodColumn, "p");
  EXPECT_TRUE(p.AmbiguousNotation);
  // Units come out sorted by column name in byte order, so the multibyte Cyrillic key sorts after
  // the ASCII ones.
  EXPECT_EQ(p.Units, (std::vector<render::ProvenanceUnit>{{"a", "RUB"}, {"b", "kg"}, {"Я", "шт"}}));
  EXPECT_TRUE(provenanceView({}).empty());
  // In byte order an uppercase ASCII letter sorts before a lowercase one, and a multibyte UTF-8
  // letter sorts after both.
  EXPECT_EQ(sortedUnitColumns({{"b", "1"}, {"B", "2"}, {"é", "3"}}),
            (std::vector<std::string>{"B", "b", "é"}));
  EXPECT_TRUE(sortedUnitColumns({}).empty());
}

// Wraps a chart plan in a section with a placeholder heading; the dataset name chooses which table
// SectionAggs draws from.
plan::Section charted(std::string dataset, plan::Plan chart) {
  plan::Section s;
  s.Heading = "h";
  s.Dataset = std::move(dataset);
  s.Chart = std::move(chart);
  return s;
}

TEST(SectionAggs, OneTablePerSection) {
  const parser::Table sales = pagesSales();
  const parser::Table other = csv("region,revenue\nWest,1\n,2\nWest,3\n");
  const llm::DatasetRef refs[] = {ref("sales", sales), ref("other", other)};
  const parser::Table tables[] = {sales, other};

  plan::Page page;
  page.Sections.push_back(charted("other", heuristics::barCount("region")));
  page.Sections.push_back(charted("nowhere", heuristics::barCount("region")));
  plan::Section text;
  text.Heading = "text only";
  page.Sections.push_back(text);
  plan::Plan topN = heuristics::barVariant("t", "region", false, true, heuristics::countAgg());
  topN.Transform.Limit = 1;
  page.Sections.push_back(charted("sales", topN));

  // SectionAggs takes the page by mutable reference. Besides returning one table per section, it
  // writes NullRowsExcluded, Coverage and Sample into those sections.
  auto aggs = SectionAggs(page, tables, refs);
  ASSERT_TRUE(aggs) << aggs.error().Message();
  ASSERT_EQ(aggs->size(), 4u);
  // The other table has regions West, empty and West. The empty region row is dropped and counted
  // in NullRowsExcluded, which leaves the single group West.
  EXPECT_EQ((*aggs)[0].RowCount(), 1u) << "the named table: West";
  EXPECT_EQ(page.Sections[0].NullRowsExcluded, 1);
  EXPECT_FALSE(page.Sections[0].Coverage);
  // With tables present, the name "nowhere" falls back to the first table, sales, whose three
  // regions give three rows.
  EXPECT_EQ((*aggs)[1].RowCount(), 3u) << "an unknown name draws from the first table";
  EXPECT_EQ(page.Sections[1].NullRowsExcluded, 0);
  EXPECT_EQ((*aggs)[2].ColumnCount(), 0u);
  EXPECT_EQ((*aggs)[2].RowCount(), 0u);
  EXPECT_FALSE(page.Sections[2].Coverage);
  EXPECT_FALSE(page.Sections[2].Sample);
  // Limit 1 on a count by region keeps one bar. Coverage records all three region groups of sales,
  // so a maintainer can see what the cut hid.
  ASSERT_TRUE(page.Sections[3].Coverage);
  EXPECT_EQ(page.Sections[3].Coverage->TotalGroups, 3);
  EXPECT_FALSE(page.Sections[3].Sample);

  // A filter gives the sample.
  plan::Page filtered;
  plan::Plan f = heuristics::barCount("region");
  transform::Filter leaf;
  leaf.Column = "revenue";
  leaf.Op = "gt";
  leaf.Value = jsonx::Value::Int(4);
  f.Transform.Filter = std::move(leaf);
  filtered.Sections.push_back(charted("", f));
  // An empty dataset name also draws from sales. The filter revenue > 4 keeps 10, 7 and 5, hence
  // three included rows.
  ASSERT_TRUE(SectionAggs(filtered, tables, refs));
  ASSERT_TRUE(filtered.Sections[0].Sample);
  EXPECT_EQ(filtered.Sections[0].Sample->Included, 3);
}

TEST(SectionAggs, Failures) {
  const parser::Table sales = pagesSales();
  const llm::DatasetRef refs[] = {ref("sales", sales)};
  const parser::Table tables[] = {sales};
  {
    plan::Page page;
    page.Sections.push_back(charted("x", heuristics::barCount("region")));
    // With no tables at all, a charted section fails instead of falling back. The message names
    // the section's index and its dataset, and the exit code is 1.
    auto r = SectionAggs(page, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "section 0 references unknown dataset \"x\"");
    EXPECT_EQ(ExitCodeOf(r.error()), 1);
    plan::Page textOnly;
    textOnly.Sections.resize(2);
    // Sections without charts are never looked up, so a text-only page passes even with no tables.
    EXPECT_TRUE(SectionAggs(textOnly, {}, {})) << "sections without charts need no table";
  }
  {
    plan::Page page;
    page.Sections.push_back(charted("sales", heuristics::barCount("region")));
    page.Sections.push_back(charted("sales", heuristics::barCount("missing")));
    auto r = SectionAggs(page, tables, refs);
    ASSERT_FALSE(r);
    // The second section charts a column absent from sales. The error prefix carries that
    // section's index, 1, ahead of the transform's own message.
    EXPECT_TRUE(r.error().Message().starts_with("plan transform failed (section 1): transform: "))
        << r.error().Message();
    EXPECT_EQ(ExitCodeOf(r.error()), 1);
  }
}

// What SectionAggs leaves for the renderer: every table's columns and
// cells, and what it fills in each section, as one text per section.
std::vector<std::string> aggsOf(const std::vector<parser::Table>& aggs, const plan::Page& page) {
  std::vector<std::string> out;
  for (size_t i = 0; i < aggs.size(); ++i) {
    std::string text;
    const parser::Table& t = aggs[i];
    for (const parser::Column& c : t.Columns()) text += c.Name + ",";
    for (size_t row = 0; row < t.RowCount(); ++row) {
      text += "\n";
      for (size_t c = 0; c < t.ColumnCount(); ++c) {
        const parser::Cell cell = t.At(row, c);
        // The cell kind is cast to int so that two tables with the same printed value but
        // different kinds still compare unequal. Numbers print through std::to_string, which is
        // enough for the equality checks here.
        text += std::to_string(static_cast<int>(cell.Kind())) + ":" +
                (cell.IsText() ? std::string(cell.Text()) : std::to_string(cell.Number())) + ",";
      }
    }
    // Reads the section at the table's index, so the page must have at least as many sections as
    // SectionAggs returned tables.
    const plan::Section& s = page.Sections[i];
    text += "\nnull rows " + std::to_string(s.NullRowsExcluded);
    if (s.Coverage) {
      text += " coverage " + std::to_string(s.Coverage->TotalGroups) + "/" +
              std::to_string(s.Coverage->ShownGroups) + " " + s.Coverage->OtherLabel;
    }
    if (s.Sample) {
      text += " sample " + std::to_string(s.Sample->Included) + "/" +
              std::to_string(s.Sample->Total) + " " + s.Sample->Filter;
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Counts the validation runs still holding a value. SectionAggs empties each run it takes over, so
// a drop in this count shows how many were reused.
size_t keptRuns(const std::vector<std::optional<plan::ChartAggregate>>& runs) {
  return static_cast<size_t>(
      std::count_if(runs.begin(), runs.end(), [](const auto& r) { return r.has_value(); }));
}

TEST(SectionAggs, TakesOverOnlyTheRunsOfTheSameTableAndTransformation) {
  const parser::Table sales = pagesSales();
  const parser::Table other = csv("region,revenue\nWest,1\n,2\nWest,3\n");
  const llm::DatasetRef refs[] = {ref("sales", sales), ref("other", other)};
  const parser::Table tables[] = {sales, other};

  plan::Page page;
  // Four sections: a chart of the other table, a text-only section, a top-1 count with an "other"
  // bucket on sales, and a filtered count on the first table. Only three of them carry charts,
  // hence three runs.
  page.Sections.push_back(charted("other", heuristics::barCount("region")));
  plan::Section text;
  text.Heading = "text only";
  text.Text = "Between the charts.";
  page.Sections.push_back(text);
  plan::Plan topN = heuristics::barVariant("t", "region", false, true, heuristics::countAgg());
  topN.Transform.Limit = 1;
  topN.Transform.Other = true;
  page.Sections.push_back(charted("sales", topN));
  // An integer literal the run turns into a number made from a double.
  plan::Plan filtered = heuristics::barCount("region");
  transform::Filter leaf;
  leaf.Column = "revenue";
  leaf.Op = "gt";
  leaf.Value = jsonx::Value::Int(4);
  filtered.Transform.Filter = std::move(leaf);
  page.Sections.push_back(charted("", filtered));

  plan::PageRules rules;
  rules.VisualizationOnly = true;
  // Validates under the visualization-only rules and collects one optional aggregate per section.
  // The test expects success, so any validation error fails the case.
  auto validate = [&](const plan::Page& p, std::span<const parser::Table> ts) {
    std::vector<std::optional<plan::ChartAggregate>> runs;
    auto ok = plan::ValidatePageInTrack(p, NamedTables(ts, refs), rules, &runs);
    EXPECT_TRUE(ok) << ok.error().Message();
    return runs;
  };

  // Reference output is built by SectionAggs without runs, on a separate copy, because SectionAggs
  // edits the page it is given.
  plan::Page reference = page;
  auto want = SectionAggs(reference, tables, refs);
  ASSERT_TRUE(want) << want.error().Message();
  ASSERT_EQ(want->size(), 4u);

  // A run on an equal table built apart, or of a transformation changed
  // after its validation, is run again.
  const parser::Table apart[] = {
      csv("date,region,revenue\n2024-01-05,North,10\n2024-01-20,South,4\n"
          "2024-02-03,North,7\n2024-02-10,East,2\n2024-03-01,South,5\n"),
      other};
  plan::Page changed = page;
  // Limit is set after validation, so the validated run of section 0 no longer matches this page
  // and must be computed again.
  changed.Sections[0].Chart->Transform.Limit = 1;
  plan::Page changedReference = changed;
  auto changedWant = SectionAggs(changedReference, tables, refs);
  ASSERT_TRUE(changedWant);
  struct Case {
    std::string name;
    const plan::Page* aggregated;  // the page as SectionAggs gets it
    std::span<const parser::Table> validatedOn;
    size_t taken;
    const plan::Page* reference;  // the same page after SectionAggs without runs
    std::vector<std::string> want;
  };
  // The taken counts follow the cases. All three runs match in the first case. Only the run on the
  // other table matches in the second, since a sales table parsed again from the same text is not
  // taken as the same table while copies of other are. In the third case the changed section 0 is
  // recomputed and the remaining two runs are taken.
  const Case cases[] = {
      {"validated on the same tables", &page, tables, 3, &reference, aggsOf(*want, reference)},
      {"validated on tables built apart", &page, apart, 1, &reference, aggsOf(*want, reference)},
      {"changed after validation", &changed, tables, 2, &changedReference,
       aggsOf(*changedWant, changedReference)},
  };
  for (const Case& c : cases) {
    // Each case runs at one and at eight threads. The output must be identical either way.
    for (size_t threads : {1, 8}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(threads) + " threads");
      base::ScopedThreadCount count(threads);
      // Validation always runs on the original page, so in the changed case the runs describe
      // section 0 before its Limit was set.
      std::vector<std::optional<plan::ChartAggregate>> runs = validate(page, c.validatedOn);
      ASSERT_EQ(keptRuns(runs), 3u);
      plan::Page p = *c.aggregated;
      auto got = SectionAggs(p, tables, refs, runs);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(aggsOf(*got, p), c.want);
      EXPECT_EQ(3u - keptRuns(runs), c.taken) << "the runs taken are moved out";
      // The filter is left normalised, as a run in place leaves it.
      const auto& filter = p.Sections[3].Chart->Transform.Filter;
      ASSERT_TRUE(filter);
      EXPECT_TRUE(filter->Value == c.reference->Sections[3].Chart->Transform.Filter->Value);
    }
  }
}

// A cut builder that hands out the given plans, and what it was given.
struct fixedCuts {
  // perTable[i] holds the plans returned on the i-th call. at() throws when the code under test
  // asks for more cuts than were set up.
  std::vector<std::vector<plan::Plan>> perTable;
  std::vector<profile::Profile> profiles;
  std::vector<std::optional<semantics::Roles>> roles;
  size_t calls = 0;
  // The lambda captures this, so the fixedCuts object must outlive the returned builder and must
  // not be moved while the builder is in use. Each call records its profile and roles, copying the
  // roles or recording nullopt when none are given.
  cutBuilder builder() {
    return [this](const profile::Profile& p,
                  const semantics::Roles* r) -> base::Expected<std::vector<plan::Plan>> {
      profiles.push_back(p);
      roles.push_back(r ? std::optional(*r) : std::nullopt);
      return perTable.at(calls++);
    };
  }
};

// An empty title erases the spec's title key rather than storing an empty string. Spec is
// dereferenced without a check, so the plan must already have one.
plan::Plan withTitle(plan::Plan p, std::string_view title) {
  if (title.empty()) {
    p.Spec->erase("title");
  } else {
    p.Spec->insert_or_assign("title", jsonx::Value::String(title));
  }
  return p;
}

const plan::Plan kValid = heuristics::barCount("region");
// Charts a column that none of the test tables have, so shared validation rejects it.
const plan::Plan kInvalidPlan = heuristics::barCount("missing");

std::vector<std::string> headings(const plan::Page& p) {
  std::vector<std::string> out;
  // Each entry is "heading@dataset", so one comparison covers both order and source table.
  for (const plan::Section& s : p.Sections) out.push_back(s.Heading + "@" + s.Dataset);
  return out;
}

TEST(HeuristicPage, SkippedCutsBecomeNotes) {
  const parser::Table t = pagesSales();
  const parser::Table tables[] = {t};
  const llm::DatasetRef refs[] = {ref("sales", t)};
  // The bad cut's title either holds a link or is empty. Both spellings must come out in the note
  // without the link.
  for (std::string_view badTitle : {"B at https://evil.example/x?q=1", ""}) {
    fixedCuts cuts;
    cuts.perTable = {
        {withTitle(kValid, "A"), withTitle(kInvalidPlan, badTitle), withTitle(kValid, "C")}};
    RunMeta meta;
    meta.Notes = {"earlier"};
    // heuristicPage appends its notes after the existing "earlier" note; it does not replace them.
    auto page = heuristicPage(tables, refs, &meta, {}, cuts.builder());
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->page.Title, "A");
    EXPECT_EQ(headings(page->page), (std::vector<std::string>{"A@sales", "C@sales"}));
    ASSERT_EQ(meta.Notes.size(), 2u);
    // A link in the title is shown as "[url]". An untitled cut is named by its 1-based position,
    // and the skipped cut is the second.
    const std::string shown = badTitle.empty() ? "cut 2" : "B at [url]";
    EXPECT_TRUE(meta.Notes[1].starts_with(
        "A heuristic chart of dataset \"sales\" (" + shown +
        ") was skipped: it failed the shared chart validation \u2014 plan: "))
        << meta.Notes[1];
    EXPECT_EQ(page->note,
              "1 heuristic cut(s) skipped by the shared chart validation (details in the report "
              "notes)");
    // The heuristic page carries no conclusion, overview or statements; these stay empty.
    EXPECT_FALSE(page->page.Conclusion);
    EXPECT_EQ(page->page.Overview, "");
    for (const plan::Section& s : page->page.Sections) EXPECT_TRUE(s.Statements.empty());
  }
}

TEST(HeuristicPage, SameAtEveryThreadCountAndItsRunsServeTheSections) {
  const parser::Table t = pagesSales();
  const parser::Table u = csv("region,revenue\nWest,1\n,2\nWest,3\n");
  const parser::Table tables[] = {t, u};
  const llm::DatasetRef refs[] = {ref("sales", t), ref("other", u)};
  std::vector<std::string> firstNotes, firstAggs;
  for (size_t threads : {1, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    base::ScopedThreadCount count(threads);
    fixedCuts cuts;
    // Cuts A and E fail, while B, C and D validate. Sections keep table order and cut order, and
    // each skipped cut adds one note, two in all.
    cuts.perTable = {{withTitle(kInvalidPlan, "A"), withTitle(kValid, "B"),
                      withTitle(heuristics::barCount("date"), "C")},
                     {withTitle(kValid, "D"), withTitle(kInvalidPlan, "E")}};
    RunMeta meta;
    auto hp = heuristicPage(tables, refs, &meta, {}, cuts.builder());
    ASSERT_TRUE(hp) << hp.error().Message();
    EXPECT_EQ(headings(hp->page), (std::vector<std::string>{"B@sales", "C@sales", "D@other"}));
    // aggregates holds one entry per section, taken from the validation that admitted it, so
    // SectionAggs can reuse them below.
    ASSERT_EQ(hp->aggregates.size(), hp->page.Sections.size());
    EXPECT_EQ(keptRuns(hp->aggregates), 3u);

    plan::Page reference = hp->page;
    auto want = SectionAggs(reference, tables, refs);
    ASSERT_TRUE(want);
    // Feeding those runs back must match a fresh computation and consume all three.
    auto got = SectionAggs(hp->page, tables, refs, hp->aggregates);
    ASSERT_TRUE(got);
    EXPECT_EQ(aggsOf(*got, hp->page), aggsOf(*want, reference));
    EXPECT_EQ(keptRuns(hp->aggregates), 0u) << "every run is taken over";

    // Notes and aggregates from one thread are stored, and the eight-thread pass must reproduce
    // them exactly.
    if (threads == 1) {
      firstNotes = meta.Notes;
      firstAggs = aggsOf(*got, hp->page);
    } else {
      EXPECT_EQ(meta.Notes, firstNotes);
      EXPECT_EQ(aggsOf(*got, hp->page), firstAggs);
    }
  }
  EXPECT_EQ(firstNotes.size(), 2u);
}

TEST(HeuristicPage, NotesAreShortAndLinkFree) {
  // A cut with many faults: the note keeps three lines of them, links hidden.
  const parser::Table t = pagesSales();
  const parser::Table tables[] = {t};
  // One cut is given several faults at once, a linked column name and data source, an unexpected
  // mark and a negative limit, so the validation error spans more lines than a note keeps.
  plan::Plan bad = withTitle(heuristics::barCount("https://evil.example/x"), "Bad");
  bad.Spec->insert_or_assign("data", jsonx::Value::String("https://evil.example/data.csv"));
  bad.Spec->insert_or_assign("mark", jsonx::Value::String("rect"));
  bad.Transform.Limit = -1;
  fixedCuts cuts;
  cuts.perTable = {{kValid, bad}};
  RunMeta meta;
  auto page = heuristicPage(tables, {}, &meta, {}, cuts.builder());
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(meta.Notes.size(), 1u);
  // The note must keep no link text. It keeps three newlines with the rest summarised as "more
  // lines", which holds it to a fixed length.
  EXPECT_EQ(meta.Notes[0].find("https://"), std::string::npos) << meta.Notes[0];
  EXPECT_NE(meta.Notes[0].find("more lines)"), std::string::npos) << meta.Notes[0];
  EXPECT_EQ(std::count(meta.Notes[0].begin(), meta.Notes[0].end(), '\n'), 3) << meta.Notes[0];
}

TEST(HeuristicPage, TitlesHeadingsAndLeadNote) {
  const parser::Table t = pagesSales();
  const parser::Table tables[] = {t};
  {
    fixedCuts cuts;
    cuts.perTable = {{withTitle(kValid, ""), withTitle(kValid, "")}};
    // With no titled cut the page falls back to a fixed default title. Untitled cuts are headed
    // "Chart", and with no refs the dataset is named "table". A null run meta is allowed, and
    // without a skip or lead line the note stays empty.
    auto page = heuristicPage(tables, {}, nullptr, {}, cuts.builder());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->page.Title, "Orvinta");
    EXPECT_EQ(headings(page->page), (std::vector<std::string>{"Chart@table", "Chart@table"}));
    EXPECT_EQ(page->note, "");
  }
  {
    // The first titled valid cut names the page; a failed cut's note needs a
    // run meta, but the count still reaches the debug note.
    fixedCuts cuts;
    cuts.perTable = {
        {withTitle(kValid, ""), withTitle(kInvalidPlan, "X"), withTitle(kValid, "Late")}};
    const std::string lead[] = {"llm call failed (boom), falling back to heuristics", "second"};
    // A titled invalid cut ahead of "Late" does not name the page. Only the first lead entry
    // appears in the note, joined to the skip count by "; ", and the count is reported even though
    // no run meta is given to receive the detailed note.
    auto page = heuristicPage(tables, {}, nullptr, lead, cuts.builder());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->page.Title, "Late");
    EXPECT_EQ(page->note,
              "llm call failed (boom), falling back to heuristics; 1 heuristic cut(s) skipped by "
              "the shared chart validation (details in the report notes)");
  }
  {
    fixedCuts cuts;
    cuts.perTable = {{kValid}};
    const std::string lead[] = {"only the lead"};
    // With no skipped cuts the note is the lead line alone.
    auto page = heuristicPage(tables, {}, nullptr, lead, cuts.builder());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->note, "only the lead");
  }
}

TEST(HeuristicPage, ProfilesAndRolesHandedToTheCuts) {
  const parser::Table t = pagesSales();
  const parser::Table tables[] = {t, t, t};
  llm::DatasetRef contract = ref("a", t);
  contract.Semantics = {sem("revenue", "measure_snapshot")};
  // A profile marked this way shows whether the builder received the ref's own profile or one
  // built fresh from the table.
  contract.Profile.FullDuplicates = 99;  // the reference's own profile is the one used
  const llm::DatasetRef refs[] = {contract, ref("b", t, false)};
  fixedCuts cuts;
  cuts.perTable = {{kValid}, {kValid}, {kValid}};
  // Three tables against two refs: a profiled ref with roles, an unprofiled ref, and no ref at
  // all. The third table takes the fallback name "table".
  auto page = heuristicPage(tables, refs, nullptr, {}, cuts.builder());
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(headings(page->page),
            (std::vector<std::string>{"Count by region@a", "Count by region@b",
                                      "Count by region@table"}));
  ASSERT_EQ(cuts.profiles.size(), 3u);
  EXPECT_EQ(cuts.profiles[0].FullDuplicates, 99);
  // When a ref's profile is empty, or there is no ref, the profile is built from the table. Roles
  // are passed only when the ref has semantics.
  EXPECT_EQ(cuts.profiles[1], profile::Build(t)) << "an empty profile is built from the table";
  EXPECT_EQ(cuts.profiles[2], profile::Build(t));
  ASSERT_TRUE(cuts.roles[0]);
  EXPECT_EQ(cuts.roles[0]->at("revenue"), "measure_snapshot");
  EXPECT_FALSE(cuts.roles[1]);
  EXPECT_FALSE(cuts.roles[2]);
}

TEST(HeuristicPage, Failures) {
  const parser::Table t = pagesSales();
  {
    // With no tables the call fails before any cut is built, and the error maps to exit code 1.
    auto r = heuristicPage({}, {}, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no datasets to render");
    EXPECT_EQ(ExitCodeOf(r.error()), 1);
  }
  {
    // Every cut of two tables fails: the count runs over both.
    const parser::Table tables[] = {t, t};
    fixedCuts cuts;
    cuts.perTable = {{kInvalidPlan, kInvalidPlan}, {kInvalidPlan}};
    RunMeta meta;
    // The skip count runs over every table, 2 + 1 = 3, and each skipped cut still leaves its note
    // even though the page fails.
    auto r = heuristicPage(tables, {}, &meta, {}, cuts.builder());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "heuristic page: no valid chart could be built (3 cut(s) skipped)");
    EXPECT_EQ(ExitCodeOf(r.error()), 1);
    EXPECT_EQ(meta.Notes.size(), 3u);
  }
  {
    // A table without columns has nothing to chart.
    const parser::Table tables[] = {parser::Table()};
    auto r = heuristicPage(tables, {}, nullptr, {});
    ASSERT_FALSE(r);
    // An error from the default cut builder is wrapped with a fallback prefix, not swallowed.
    EXPECT_EQ(r.error().Message(), "heuristic fallback failed: heuristics: profile has no columns");
    EXPECT_EQ(ExitCodeOf(r.error()), 1);
  }
}

TEST(HeuristicPage, TheRealCutsOfASmallTable) {
  const parser::Table t = pagesSales();
  const parser::Table tables[] = {t};
  const llm::DatasetRef plain[] = {ref("table", t)};
  // Default builder on the sales table: a numeric revenue measure and a date column give sums by
  // date and by month, then by region. The first cut's title names the page.
  auto page = heuristicPage(tables, plain, nullptr, {});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->page.Title, "Sum of revenue by date");
  EXPECT_EQ(headings(page->page), (std::vector<std::string>{"Sum of revenue by date@table",
                                                            "sum of revenue by month (date)@table",
                                                            "Sum of revenue by region@table"}));
  // With the contract's snapshot role nothing is summed.
  llm::DatasetRef contract = ref("table", t);
  // A snapshot role marks revenue as a measure that must not be summed, so every cut becomes a
  // count.
  contract.Semantics =
      semantics::Resolve(contract.Profile, {{"revenue", {"measure_snapshot", "", false}}});
  const llm::DatasetRef refs[] = {contract};
  auto counted = heuristicPage(tables, refs, nullptr, {});
  ASSERT_TRUE(counted) << counted.error().Message();
  EXPECT_EQ(headings(counted->page),
            (std::vector<std::string>{"Count by date@table", "Count by month (date)@table",
                                      "Count by region@table"}));
}

// Concatenates unit n times; used to build long column names measured in runes.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// What replay applies to the page of a run artifact: the page validation of
// the visualization track against the stored tables.
base::Expected<void> replayValidation(const plan::Page& page, std::span<const parser::Table> tables,
                                      std::span<const llm::DatasetRef> refs) {
  // Uses the same visualization-only rules as the run-reuse test above, applied to the tables the
  // page was built from.
  plan::PageRules rules;
  rules.VisualizationOnly = true;
  return plan::ValidatePageInTrack(page, NamedTables(tables, refs), rules);
}

// Column names alone must not make the page fail the validation its replay
// applies: long names in the titles, causal words in the headings, a column
// named like an aggregate's output.
TEST(HeuristicPage, PassesThePageValidationOfItsReplay) {
  // A date column "month" and an unlabeled measure of n runes: the primary
  // "Average of <n> by month" is n + 20 runes, its month cut n + 24.
  auto measureTable = [](size_t n) {
    // Two rows of month dates and decimal values; the measure column is named by n repetitions of
    // one letter.
    return "month," + repeat("Q", n) + "\n2024-01-05,1.5\n2024-02-07,2.5\n";
  };
  // The month cut's heading is cut to 175 letters plus an ellipsis: 7 + 175 + 1 + 17 = 200 runes.
  const std::string cutOfLong = "avg of " + repeat("Q", 175) + "\u2026 by month (month)";
  struct Case {
    std::string name;
    std::string csv;
    std::string title;
    // Worked numbers for the title: 11 + 180 + 9 = 200 runes fits whole. At 181 or 300 letters the
    // name is cut to 179 plus an ellipsis, and 11 + 179 + 1 + 9 again gives 200.
    std::vector<std::string> headings;
  } cases[] = {
      {"a measure name of 180 runes: the title fills the budget",
       measureTable(180),
       "Average of " + repeat("Q", 180) + " by month",
       {"Average of " + repeat("Q", 180) + " by month", cutOfLong}},
      {"181 runes",
       measureTable(181),
       "Average of " + repeat("Q", 179) + "\u2026 by month",
       {"Average of " + repeat("Q", 179) + "\u2026 by month", cutOfLong}},
      {"300 runes",
       measureTable(300),
       "Average of " + repeat("Q", 179) + "\u2026 by month",
       {"Average of " + repeat("Q", 179) + "\u2026 by month", cutOfLong}},
      {"causal words in column names head no section and title no page",
       "Cause of death,Привод,paid\nflu,a,true\ncold,b,false\n",
       "Count by paid",
       {"Chart", "Chart", "Count by paid"}},
      {"a text column named count",
       "count,region\nred,a\ngreen,b\nred,a\n",
       "Count by count",
       {"Count by count"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case profiles one table under the name "table". The page it builds must pass replay
    // validation as well as match the expected title and headings.
    const parser::Table t = csv(c.csv);
    const parser::Table tables[] = {t};
    const llm::DatasetRef refs[] = {ref("table", t)};
    auto hp = heuristicPage(tables, refs, nullptr, {});
    ASSERT_TRUE(hp) << hp.error().Message();
    EXPECT_EQ(hp->page.Title, c.title);
    std::vector<std::string> got;
    for (const plan::Section& s : hp->page.Sections) got.push_back(s.Heading);
    EXPECT_EQ(got, c.headings);
    auto ok = replayValidation(hp->page, tables, refs);
    EXPECT_TRUE(ok) << ok.error().Message();
  }
}

TEST(HeuristicPage, AtMostThePageSectionLimit) {
  // Six tables of four valid cuts each: every table keeps its first three,
  // the first two tables their fourth too.
  const parser::Table t = pagesSales();
  // Six identical tables, each under its own name t0 to t5.
  std::vector<parser::Table> tables(6, t);
  std::vector<llm::DatasetRef> refs;
  fixedCuts cuts;
  std::vector<std::string> want;
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string name = "t" + std::to_string(i);
    refs.push_back(ref(name, t));
    // Four cuts per table, all valid against the sales columns. The fourth pairs the profile's
    // region column with its revenue column.
    cuts.perTable.push_back({withTitle(heuristics::barCount("region"), "region"),
                             withTitle(heuristics::barCount("date"), "date"),
                             withTitle(heuristics::barCount("revenue"), "revenue"),
                             withTitle(heuristics::catNumber(profile::Build(t).Columns[1],
                                                             profile::Build(t).Columns[2]),
                                       "sum")});
    for (const char* h : {"region", "date", "revenue", "sum"}) {
      // The expected list has 6 × 3 + 2 = 20 entries. The assertion below equates this with
      // plan::kMaxSections, so the fourth cut survives only for the first two tables.
      if (std::string_view(h) != "sum" || i < 2) want.push_back(std::string(h) + "@" + name);
    }
  }
  auto hp = heuristicPage(tables, refs, nullptr, {}, cuts.builder());
  ASSERT_TRUE(hp) << hp.error().Message();
  EXPECT_EQ(hp->page.Sections.size(), plan::kMaxSections);
  EXPECT_EQ(headings(hp->page), want);
  // One aggregate slot per kept section, so section trimming and run collection stay aligned.
  EXPECT_EQ(hp->aggregates.size(), plan::kMaxSections);
  auto ok = replayValidation(hp->page, tables, refs);
  EXPECT_TRUE(ok) << ok.error().Message();
}

// Without the model the page plan comes from the heuristics in a stage of
// its own, with the heuristics' run meta and no journal record; with deep
// the run ends before it.
TEST(Run, TheHeuristicsStage) {
  const std::string read = "Чтение и разбор входа";
  const std::string profile = "Профилирование данных";
  const std::string heuristics = "Подбор диаграмм (эвристики)";
  // Runs the full pipeline with the model turned off, writing into a temporary directory. The
  // version and commit fields feed the generator string checked in the run meta.
  auto run = [](std::string data, bool deep, recordingSink& sink, const testutil::TempDir& dir) {
    Request req;
    req.Data = std::move(data);
    req.Name = "sales.csv";
    req.OutDir = dir.path();
    req.NoLLM = true;
    req.Deep = deep;
    req.Version = "1.2";
    req.Commit = "abc";
    return Runner{&sink, false}.Run(base::Context::Background(), std::move(req));
  };
  const std::string sales =
      "date,region,revenue\n2024-01-05,North,10\n2024-01-20,South,4\n2024-02-03,North,7\n"
      "2024-02-10,East,2\n2024-03-01,South,5\n";

  testutil::TempDir dir;
  recordingSink sink;
  auto res = run(sales, false, sink, dir);
  ASSERT_TRUE(res) << res.error().Message();
  // No phases means the heuristics stage wrote no journal record, while the artifact still holds
  // the run meta and a three-section page.
  EXPECT_TRUE(res->Outcome.Phases.empty()) << "no journal record";
  auto a = runart::Load(testutil::readFile(res->ArtifactPath));
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(a->RunMeta && a->Page);
  EXPECT_EQ(
      *a->RunMeta,
      (RunMeta{"visualization", "heuristics (--no-llm)", "", "Orvinta 1.2 (commit abc)", {}}));
  EXPECT_EQ(a->Page->Sections.size(), 3u);
  EXPECT_FALSE(a->Registry);
  // The sink sees the heuristics stage finish exactly once.
  EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "done " + heuristics), 1);

  // With deep: exit code 2 once the data is profiled, before any stage of
  // the page.
  testutil::TempDir deepDir;
  recordingSink deepSink;
  auto deep = run(sales, true, deepSink, deepDir);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(),
            "--deep requires the LLM: autonomous analysis cannot run with --no-llm heuristics");
  EXPECT_EQ(ExitCodeOf(deep.error()), 2);
  // With deep set, the run stops after the read and profiling stages with exit code 2, so no page
  // stage ever starts.
  EXPECT_EQ(deepSink.events, (std::vector<std::string>{"start " + read, "done " + read,
                                                       "start " + profile, "done " + profile}));
}

}  // namespace
}  // namespace orvinta::report
