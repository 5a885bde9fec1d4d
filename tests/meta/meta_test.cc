#include "meta/meta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvinta::meta {
namespace {

using parser::Column;
using parser::Type;

std::string testdata(const char* name) { return std::string(ORVINTA_TESTDATA) + "/" + name; }

std::string decodeError(std::string_view doc) {
  auto f = Decode(doc);
  return f ? "ok" : f.error().Message();
}

TEST(Decode, EveryCheckWithItsMessage) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"syntax", R"({"datasets":)", "not valid JSON: invalid JSON: unbalanced document"},
      {"empty input", "", "not valid JSON: invalid JSON: EOF"},
      {"trailing value", R"({"datasets":{}} {})",
       "not valid JSON: invalid JSON: unexpected trailing value { after the root value"},
      {"repeated key", R"({"datasets":{"a":{},"a":{}}})",
       R"(not valid JSON: invalid JSON: duplicate key "a" at $.datasets.a)"},
      {"unknown key in a column", R"({"datasets":{"a":{"columns":{"x":{"roles":"id"}}}}})",
       R"(not valid JSON: invalid JSON: json: unknown field "roles" at $.datasets.a.columns.x.roles )"
       R"((allowed keys here: role, unit, weight))"},
      {"unknown key at the root", R"({"datasets":{},"goal":"x"})",
       R"(not valid JSON: invalid JSON: json: unknown field "goal" at $.goal )"
       R"((allowed keys here: datasets, calendar, analysis_goal))"},
      {"no datasets", "{}", R"(must contain a "datasets" object (may be empty))"},
      {"null datasets", R"({"datasets":null})",
       R"(must contain a "datasets" object (may be empty))"},
      {"week start in capitals", R"({"datasets":{},"calendar":{"week_start":"Mon"}})",
       R"(calendar.week_start "Mon" must be mon or sun)"},
      {"week start quoted with escapes", R"({"datasets":{},"calendar":{"week_start":"t\"u"}})",
       R"(calendar.week_start "t\"u" must be mon or sun)"},
      {"fiscal year 13", R"({"datasets":{},"calendar":{"fiscal_year_start":13}})",
       "calendar.fiscal_year_start 13 is out of range 1-12"},
      {"fiscal year negative", R"({"datasets":{},"calendar":{"fiscal_year_start":-1}})",
       "calendar.fiscal_year_start -1 is out of range 1-12"},
      {"goal of 513 bytes",
       R"({"datasets":{},"analysis_goal":")" + std::string(511, 'g') + "\xc3\xa9\"}",
       "analysis_goal is over 512 bytes \u2014 keep it a short orientation, not a document"},
      {"grain of the star entry", R"({"datasets":{"*":{"grain":"year"}}})",
       R"(dataset "*" grain "year" is not one of: day, week, month, quarter, event)"},
      {"grain in capitals", R"({"datasets":{"s":{"grain":"Day"}}})",
       R"(dataset "s" grain "Day" is not one of: day, week, month, quarter, event)"},
      // The first failing check wins: the calendar before the goal.
      {"order of checks",
       R"({"datasets":{"s":{"grain":"x"}},"calendar":{"fiscal_year_start":0,"week_start":"x"}})",
       R"(calendar.week_start "x" must be mon or sun)"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(decodeError(tc.doc), tc.error) << tc.name;
  }
}

TEST(Decode, AcceptsTheEdges) {
  const std::string accepted[] = {
      R"({"datasets":{}})",
      R"({"datasets":{},"calendar":{"fiscal_year_start":0}})",
      R"({"datasets":{},"calendar":{"fiscal_year_start":12,"week_start":"sun"}})",
      R"({"datasets":{},"calendar":null})",
      R"({"datasets":{},"analysis_goal":")" + std::string(512, 'g') + "\"}",
      R"({"datasets":{"*":{"grain":"event"},"a":{"grain":""}}})",
      R"({"Datasets":{}})",  // member keys match regardless of letter case
  };
  for (const std::string& doc : accepted) EXPECT_EQ(decodeError(doc), "ok") << doc;
}

TEST(Load, ReadsTheGivenFile) {
  auto f = Load(testdata("contract.json"));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE(f->Datasets.has_value());
  EXPECT_EQ(f->Datasets->size(), 2u);
  EXPECT_EQ(f->Calendar, (Calendar{"sun", 4}));
  EXPECT_EQ(f->AnalysisGoal, "Where does revenue come from?");
  EXPECT_EQ(f->Datasets->at("sales").Columns.at("share"),
            (ColumnMeta{"measure_nonadditive_pct", "%", false}));

  auto empty = Load(testdata("empty_datasets.json"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Datasets->empty());
  EXPECT_FALSE(empty->Calendar.has_value());
}

TEST(Load, Failures) {
  const std::string dir = testing::TempDir();
  const std::string big = dir + "/orvinta_meta_big.json";
  {
    std::ofstream out(big);
    out << "{\"datasets\":{},\"analysis_goal\":\"" << std::string(kMaxFileBytes, 'x') << "\"}";
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {testdata("empty_object.json"), "meta: " + testdata("empty_object.json") +
                                          R"(: must contain a "datasets" object (may be empty))"},
      {testdata("unknown_key.json"),
       "meta: " + testdata("unknown_key.json") +
           R"(: not valid JSON: invalid JSON: json: unknown field "units" at )"
           R"($.datasets.sales.columns.amount.units (allowed keys here: role, unit, weight))"},
      {testdata("duplicate_dataset.json"),
       "meta: " + testdata("duplicate_dataset.json") +
           R"(: not valid JSON: invalid JSON: duplicate key "sales" at $.datasets.sales)"},
      {testdata("bad_grain.json"),
       "meta: " + testdata("bad_grain.json") +
           R"(: dataset "*" grain "year" is not one of: day, week, month, quarter, event)"},
      {testdata("no_such_file.json"),
       "meta: read " + testdata("no_such_file.json") + ": no such file or directory"},
      {std::string(ORVINTA_TESTDATA),
       "meta: read " + std::string(ORVINTA_TESTDATA) + ": is a directory"},
      {big, "meta: read " + big +
                ": the file is over 8388608 bytes \u2014 a data contract is a "
                "short document"},
  };
  for (const Case& tc : cases) {
    auto f = Load(tc.path);
    ASSERT_FALSE(f.has_value()) << tc.path;
    EXPECT_EQ(f.error().Message(), tc.error);
  }
  std::filesystem::remove(big);
}

TEST(Load, ReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string doc = R"({"datasets":{"a":{"grain":"week"}}})";
  ASSERT_EQ(write(fds[1], doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  close(fds[1]);
  auto f = Load("/dev/fd/" + std::to_string(fds[0]));
  close(fds[0]);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Datasets->at("a").Grain, "week");
}

TEST(ValidateDatasets, NamesOfTheRun) {
  File f = *Decode(R"({"datasets":{"*":{},"sales":{},"costs":{}}})");
  std::vector<std::string> both = {"sales", "costs"};
  EXPECT_TRUE(f.ValidateDatasets(both).has_value());
  std::vector<std::string> one = {"sales", "table"};
  auto ok = f.ValidateDatasets(one);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Message(),
            "meta: dataset \"costs\" is not part of this run (known: [sales table]) \u2014 fix the "
            "metadata file");
  ok = f.ValidateDatasets({});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Message(),
            "meta: dataset \"costs\" is not part of this run (known: []) \u2014 fix the metadata "
            "file");
  EXPECT_TRUE(Decode(R"({"datasets":{"*":{}}})")->ValidateDatasets({}).has_value());
}

TEST(Resolve, MergesTheStarEntryAndTheDatasetEntry) {
  File f = *Load(testdata("contract.json"));
  std::vector<Column> cols = {{"amount", Type::kNumber},
                              {"share", Type::kNumber},
                              {"w", Type::kNumber},
                              {"region", Type::kString}};
  auto sales = f.Resolve("sales", cols);
  ASSERT_TRUE(sales.has_value()) << sales.error().Message();
  EXPECT_EQ(sales->ObservationUnit, "one order");  // from "*"
  EXPECT_EQ(sales->Grain, "month");                // the dataset's own
  semantics::Overrides want = {
      {"amount", {"measure_additive", "EUR", false}},  // role from "*", unit its own
      {"share", {"measure_nonadditive_pct", "%", false}},
      {"w", {"", "", true}},
  };
  EXPECT_EQ(sales->Overrides, want);

  // A dataset without an entry of its own takes the "*" entry alone.
  auto other = f.Resolve("other", cols);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Grain, "day");
  EXPECT_EQ(other->Overrides, (semantics::Overrides{{"amount", {"measure_additive", "RUB", false}},
                                                    {"w", {"", "", true}}}));

  // A weight set in either entry holds.
  File w = *Decode(R"({"datasets":{"*":{"columns":{"x":{"weight":true}}},)"
                   R"("d":{"columns":{"x":{"weight":false,"role":"unknown"}}}}})");
  std::vector<Column> x = {{"x", Type::kNumber}};
  EXPECT_EQ(w.Resolve("d", x)->Overrides, (semantics::Overrides{{"x", {"unknown", "", true}}}));

  // Without column entries there are no overrides.
  File bare = *Decode(R"({"datasets":{"d":{"observation_unit":"a day"}}})");
  auto d = bare.Resolve("d", x);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ObservationUnit, "a day");
  EXPECT_TRUE(d->Overrides.empty());
  EXPECT_EQ(*Decode(R"({"datasets":{}})")->Resolve("d", x), Dataset{});
}

TEST(Resolve, Failures) {
  struct Case {
    const char* name;
    std::string doc;
    std::string dataset;
    std::string error;
  };
  const Case cases[] = {
      {"star column missing", R"({"datasets":{"*":{"columns":{"amount":{}}}}})", "costs",
       R"(meta: dataset "costs" has no column "amount" (declared in datasets."*") )"
       "\u2014 fix the metadata file"},
      {"own column missing", R"({"datasets":{"costs":{"columns":{"Region":{}}}}})", "costs",
       R"(meta: dataset "costs" has no column "Region" (declared in datasets."costs") )"
       "\u2014 fix the metadata file"},
      {"a name that differs by a trailing blank",
       R"({"datasets":{"costs":{"columns":{"region ":{}}}}})", "costs",
       R"(meta: dataset "costs" has no column "region " (declared in datasets."costs") )"
       "\u2014 fix the metadata file"},
      {"unknown role", R"({"datasets":{"costs":{"columns":{"region":{"role":"weight"}}}}})",
       "costs",
       R"(meta: column "region" role "weight" is not one of: identifier, time, measure_additive, )"
       "measure_nonadditive_pct, measure_snapshot, measure_unlabeled, categorical, unknown"},
      {"role from the star entry checked too",
       R"({"datasets":{"*":{"columns":{"region":{"role":"Time"}}}}})", "costs",
       R"(meta: column "region" role "Time" is not one of: identifier, time, measure_additive, )"
       "measure_nonadditive_pct, measure_snapshot, measure_unlabeled, categorical, unknown"},
  };
  std::vector<Column> cols = {{"region", Type::kString}, {"cost", Type::kNumber}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = Decode(tc.doc);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    auto d = f->Resolve(tc.dataset, cols);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), tc.error);
  }
}

}  // namespace
}  // namespace orvinta::meta
