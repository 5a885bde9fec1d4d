// The dataset block, the request-size estimate and the context families.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "llm/dataset.h"
#include "llm/internal/dataset.h"
#include "parser/table.h"
#include "profile/profile.h"
#include "semantics/semantics.h"

namespace orvinta::llm {
namespace {

using parser::Cell;
using parser::Column;
using parser::Type;

parser::Table salesTable() {
  parser::TableBuilder b({{"quarter", Type::kString}, {"revenue", Type::kNumber}});
  const std::vector<std::vector<Cell>> rows = {
      {Cell::Text("Q1"), Cell::Number(1.5)}, {Cell::Null(), Cell::Null()},
      {Cell::Text("Q2"), Cell::Null()},      {Cell::Null(), Cell::Null()},
      {Cell::Null(), Cell::Number(-0.25)},
  };
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

parser::Table regionsTable() {
  parser::TableBuilder b({{"region", Type::kString},
                          {"day", Type::kDate},
                          {"open", Type::kBoolean},
                          {"visits", Type::kNumber}});
  const std::vector<std::vector<Cell>> rows = {
      {Cell::Text("<North & \"East\">"), Cell::Text("2024-01-31"), Cell::Bool(true),
       Cell::Number(1e21)},
      {Cell::Text("\u042e\u0433"), Cell::Text("2024-02-29"), Cell::Bool(false), Cell::Number(1e-7)},
  };
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

DatasetRef refOf(std::string name, parser::Table t) {
  DatasetRef d;
  d.Name = std::move(name);
  d.Profile = profile::Build(t);
  d.Table = std::move(t);
  return d;
}

std::string profileJSON(const DatasetRef& d) { return profile::ToJSON(d.Profile).value(); }

// Checks the whole block byte for byte: each dataset opens with "Dataset i of n", an em dash and
// its name as a JSON string ("sales \"q\"" comes out escaped), then the description in brackets
// only when it is set. Datasets are separated by one blank line. The first dataset sets an
// observation unit but no semantics, so no "One row represents" line appears for it.
TEST(AppendDatasets, ExactBlockOfTwoDatasets) {
  std::vector<DatasetRef> ds;
  ds.push_back(refOf("sales \"q\"", salesTable()));
  ds[0].Description = "quarterly sales";
  ds[0].ObservationUnit = "a quarter";  // no semantics: not shown
  ds.push_back(refOf("regions", regionsTable()));
  ds[1].Semantics = semantics::Semantics(ds[1].Profile);
  ds[1].ObservationUnit = "one region on one day";
  ds[1].Grain = "day";

  // The output starts non-empty so the test shows that AppendDatasets appends after "prefix|" and
  // does not overwrite it.
  std::string out = "prefix|";
  ASSERT_TRUE(AppendDatasets(out, ds));
  const std::string want =
      "prefix|Dataset 1 of 2 \u2014 \"sales \\\"q\\\"\" (quarterly sales)\n"
      "Column profile (JSON):\n" +
      profileJSON(ds[0]) +
      "\nData (JSON):\n"
      R"({"columns":[{"name":"quarter","type":"string"},{"name":"revenue","type":"number"}],)"
      R"("rows":[["Q1",1.5],["Q2",null],[null,-0.25]],"empty_rows_omitted":2})"
      "\n"
      "\n"
      "Dataset 2 of 2 \u2014 \"regions\"\n"
      "Column profile (JSON):\n" +
      profileJSON(ds[1]) +
      "\nColumn semantics (JSON; roles detected by the engine, metadata overrides included; the "
      "validator checks charts and analyses against them; sum is allowed only for "
      "measure_additive):\n" +
      semantics::ToJSON(ds[1].Semantics).value() +
      "\nOne row represents: one region on one day"
      "\nRow grain: one row = one day (declared data contract; period_stat fits at this grain or "
      "coarser, event-like rows fit group_stat)"
      "\nData (JSON):\n"
      R"({"columns":[{"name":"region","type":"string"},{"name":"day","type":"date"},)"
      R"({"name":"open","type":"boolean"},{"name":"visits","type":"number"}],"rows":[)"
      R"(["\u003cNorth \u0026 \"East\"\u003e","2024-01-31",true,1e+21],)"
      "[\"\u042e\u0433\",\"2024-02-29\",false,1e-7]]}\n";
  EXPECT_EQ(out, want);
}

// Grain is written even without semantics, while the observation unit is not. regionsTable has no
// all-null rows, so the data JSON has no empty_rows_omitted key at all, not even one with a zero
// value.
TEST(AppendDatasets, GrainWithoutSemanticsAndNoEmptyRowKey) {
  std::vector<DatasetRef> ds{refOf("t", regionsTable())};
  ds[0].Grain = "month";
  ds[0].ObservationUnit = "ignored without semantics";
  std::string out;
  ASSERT_TRUE(AppendDatasets(out, ds));
  EXPECT_EQ(out.find("One row represents"), std::string::npos);
  EXPECT_NE(out.find("\nRow grain: one row = one month (declared"), std::string::npos);
  EXPECT_EQ(out.find("empty_rows_omitted"), std::string::npos);
  EXPECT_EQ(out.find("Column semantics"), std::string::npos);
  EXPECT_TRUE(out.starts_with("Dataset 1 of 1 \u2014 \"t\"\nColumn profile (JSON):\n")) << out;
}

// A NaN cell cannot be written as JSON. The error names the dataset and the stage ("marshal
// data"). Output already written for dataset 1 and the header of dataset 2 stay in out, so a
// failed call can leave a partial block behind.
TEST(AppendDatasets, ValuesJSONCannotHold) {
  parser::TableBuilder b({{"x", Type::kNumber}});
  const Cell nan[] = {Cell::Number(std::numeric_limits<double>::quiet_NaN())};
  b.AppendRow(nan);
  std::vector<DatasetRef> ds{refOf("ok", salesTable()), refOf("bad", b.Finish())};
  std::string out;
  auto r = AppendDatasets(out, ds);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dataset \"bad\": marshal data: json: unsupported value: NaN");
  EXPECT_TRUE(out.starts_with("Dataset 1 of 2")) << "what was written before stays";
  EXPECT_NE(out.find("Dataset 2 of 2"), std::string::npos);
  // PromptDataSize marshals the same payload, so it fails on the same cell with the same message.
  auto size = PromptDataSize(ds);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().Message(), "dataset \"bad\": marshal data: json: unsupported value: NaN");

  std::vector<DatasetRef> badProfile{refOf("p", salesTable())};
  // Infinity in a profile field fails at the "marshal profile" stage instead, reported as "+Inf".
  badProfile[0].Profile.Columns[1].Min = std::numeric_limits<double>::infinity();
  out.clear();
  r = AppendDatasets(out, badProfile);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dataset \"p\": marshal profile: json: unsupported value: +Inf");
  EXPECT_EQ(PromptDataSize(badProfile).error().Message(), r.error().Message());
}

// A table with no columns but 3 rows has only empty rows, so all 3 are omitted and both arrays are
// empty.
TEST(TablePayload, RowsWithoutCells) {
  parser::Table noColumns = *parser::Table::Make({}, {}, {}, 3);
  auto json = internal::marshalPayload(noColumns);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"columns":[],"rows":[],"empty_rows_omitted":3})");
  // newTablePayload keeps the indexes of the non-empty sales rows. Row 2 stays because its text
  // cell is set even though its revenue is null.
  auto p = internal::newTablePayload(salesTable());
  EXPECT_EQ(p.Rows, (std::vector<size_t>{0, 2, 4}));
  EXPECT_EQ(p.EmptyRowsOmitted, 2);
}

// The size counts only profile JSON bytes plus data payload bytes. Headers, descriptions and
// semantics add nothing. An empty list gives 0.
TEST(PromptDataSize, ProfileAndDataBytes) {
  std::vector<DatasetRef> ds{refOf("a", salesTable()), refOf("b", regionsTable())};
  ds[1].Semantics = semantics::Semantics(ds[1].Profile);  // not counted
  int64_t want = 0;
  for (const DatasetRef& d : ds) {
    want += static_cast<int64_t>(profileJSON(d).size() +
                                 internal::marshalPayload(d.Table).value().size());
  }
  EXPECT_EQ(PromptDataSize(ds).value(), want);
  EXPECT_EQ(PromptDataSize({}).value(), 0);
}

// Tokens are bytes divided by 3, rounded up, and clamped at 0. For example 4 gives 2, 7 gives 3,
// 3000000 gives 1000000, and -5 gives 0.
TEST(EstimateTokens, ThirdRoundedUp) {
  const std::pair<int64_t, int64_t> cases[] = {{-5, 0}, {0, 0}, {1, 1}, {3, 1},
                                               {4, 2},  {6, 2}, {7, 3}, {3000000, 1000000}};
  for (auto [bytes, tokens] : cases) EXPECT_EQ(EstimateTokens(bytes), tokens) << bytes;
}

// As the cases show, matching ignores case. A key matches only at the start of the name or right
// after "/", and not when a letter or digit follows it. So "my-claude", "gpt-4ox", "llama3" and
// "qwen2.5-72b" find nothing, while "gpt-4.5" still finds "gpt-4".
TEST(ContextLimit, Families) {
  struct Case {
    std::string model;
    int64_t tokens;  // 0: not found
  };
  const Case cases[] = {
      {"GPT-4", 8000},
      {"gpt-4.5", 8000},
      {"gpt-4-turbo-preview", 120000},
      {"openai/gpt-4o-mini", 120000},
      {"gpt-4.1-mini", 1000000},
      {"gpt-4ox", 0},
      {"anthropic/claude-sonnet-4", 190000},
      {"my-claude", 0},
      {"gemini-2.5-pro", 900000},
      {"o3", 190000},
      {"o3-mini", 190000},
      {"o4-mini-high", 190000},
      {"deepseek-chat", 120000},
      {"glm-4.6", 128000},
      {"meta/llama-3.1-70b", 120000},
      {"llama3", 0},
      {"codellama-34b", 0},
      {"qwen2.5-72b", 0},
      {"qwen-2.5", 120000},
      {"Mistral-Large", 120000},
      {"gemma", 120000},
      {"xgemma/claude", 190000},          // inside a word no key matches; after "/" one does
      {"claudeclaude/claude-x", 190000},  // a later occurrence of the same key fits
      {"", 0},
  };
  for (const Case& c : cases) {
    ContextWindow w = ContextLimit(c.model);
    // The second ContextWindow field is true exactly when a positive window was found.
    EXPECT_EQ(w, (ContextWindow{c.tokens, c.tokens > 0})) << c.model;
  }
  // 10 bytes round up to 4 tokens, checked against gpt-4o's 120000. For an unknown model, 3 bytes
  // give 1 token against a limit of 0.
  EXPECT_EQ(ContextFit("gpt-4o", 10), (ContextFitResult{4, 120000, true}));
  EXPECT_EQ(ContextFit("unknown", 3), (ContextFitResult{1, 0, false}));
}

TEST(ContextLimit, TableOfFamilies) {
  auto table = internal::contextWindows();
  // Keys are ordered longest first, so a longer key such as "gpt-4-turbo" is tried before its
  // prefix "gpt-4".
  ASSERT_EQ(table.size(), 14u);
  for (size_t i = 1; i < table.size(); ++i) {
    EXPECT_GE(table[i - 1].first.size(), table[i].first.size());
  }
  // Every key finds itself, and only its own window.
  for (const auto& [key, tokens] : table) EXPECT_EQ(ContextLimit(key).Tokens, tokens) << key;
}

// TrimUTF8 keeps at most n bytes and backs off to a character start. "ab" plus a 2-byte letter at
// n=3 gives "ab", and the 3-byte euro sign at n=4 also gives "ab". When n covers the whole text,
// the text is returned unchanged even if it holds an invalid byte.
TEST(TrimUTF8, NeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"ab\u0434", 3, "ab"},
      {"ab\u20ac", 4, "ab"},
      {"\u20ac\u20ac", 3, "\u20ac"},
      {"ab\xff"
       "c",
       3, "ab"},                // an invalid byte at the cut is dropped too
      {"ab\xff", 3, "ab\xff"},  // n covers the text: whole
      {"\xff\xfe"
       "x",
       2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimUTF8(c.text, c.n), c.want) << c.text << " " << c.n;
}

// The 14-byte marker is a 3-byte ellipsis plus "[truncated]". With n=400, the cut is 386 bytes,
// giving 386 a's. The euro text at 386 backs off to 384, a multiple of 3. When n is 14 or less
// there is no room for text plus marker, so the result is a plain trim; for the euro text, n=10
// gives 9 bytes.
TEST(TruncateUTF8, MarkerAndBound) {
  const std::string ascii(500, 'a');
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "\u20ac";  // 600 bytes
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {ascii, 400, std::string(386, 'a') + "\u2026[truncated]"},
      {euros, 400, euros.substr(0, 384) + "\u2026[truncated]"},
      {ascii, 10, std::string(10, 'a')},
      {euros, 10, euros.substr(0, 9)},
      {ascii.substr(0, 400), 400, ascii.substr(0, 400)},
      {ascii, 14, std::string(14, 'a')},
      {ascii, 15, "a\u2026[truncated]"},
      {ascii, 0, ""},
  };
  for (const Case& c : cases) {
    std::string got = internal::truncateUTF8(c.text, c.n);
    EXPECT_EQ(got, c.want) << c.n;
    // Whichever branch is taken, the result never exceeds n bytes.
    EXPECT_LE(got.size(), c.n);
  }
  EXPECT_EQ(internal::kTruncatedMarker.size(), 14u);
}

}  // namespace
}  // namespace orvinta::llm
