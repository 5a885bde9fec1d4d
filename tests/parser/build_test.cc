#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "parser/internal/build.h"
#include "parser/parser.h"

namespace orvinta::parser {

void PrintTo(const ColumnDiag& d, std::ostream* os) {
  *os << d.Name << " candidate=" << d.Candidate << " " << d.Recognized << "/" << d.Total << "/"
      << d.Unresolved << " reasons=[";
  for (const auto& r : d.Reasons) *os << r << "; ";
  *os << "] samples=[";
  for (const auto& c : d.Samples) *os << c.Row << ":" << c.Value << " ";
  *os << "]";
}

namespace {

// One column of text cells; "" is a missing cell.
base::Expected<Table> oneColumn(std::vector<std::string_view> cells) {
  RawRows rows;
  for (std::string_view c : cells) {
    rows.BeginRow();
    rows.Append(c.empty() ? RawValue::Missing() : RawValue::Text(c));
  }
  return buildTable({"c"}, rows);
}

const std::string kDecimalCommaReason =
    "decimal comma form (\"1 234,50\") — needs an explicit locale decision (2 value(s))";
const std::string kNAReason =
    "literal NA/N/A/NULL stays a value, not a missing marker (missing is an empty cell) (2 "
    "value(s))";

TEST(BuildTable, ColumnTypesAndDiagnostics) {
  struct Case {
    std::string name;
    std::vector<std::string_view> cells;
    Type type;
    std::optional<ColumnDiag> diag;
  } cases[] = {
      {"numbers", {"1", "2.5", "", "-3"}, Type::kNumber, std::nullopt},
      {"booleans", {"true", "false"}, Type::kBoolean, std::nullopt},
      {"dates", {"2024-01-05", "2024-01-05T10:00:00+03:00"}, Type::kDate, std::nullopt},
      {"words", {"north", "south"}, Type::kString, std::nullopt},
      {"all missing", {"", ""}, Type::kString, std::nullopt},
      {"no rows", {}, Type::kString, std::nullopt},
      {"number and date never combine",
       {"1", "2024-01-05"},
       Type::kString,
       ColumnDiag{"c", Type::kString, "date", 1, 2, 1, {}, {{1, "1"}}}},
      {"one deviating cell",
       {"1", "2", "x"},
       Type::kString,
       ColumnDiag{"c", Type::kString, "number", 2, 3, 1, {}, {{3, "x"}}}},
      {"decimal commas",
       {"1,5", "2,5", "3"},
       Type::kString,
       ColumnDiag{
           "c", Type::kString, "number", 1, 3, 2, {kDecimalCommaReason}, {{1, "1,5"}, {2, "2,5"}}}},
      {"NA markers only",
       {"NA", "n/a"},
       Type::kString,
       ColumnDiag{"c", Type::kString, "", 0, 2, 2, {kNAReason}, {{1, "NA"}, {2, "n/a"}}}},
      {"ties go to the earlier kind",
       {"true", "2024-01-01", "false", "2024-01-02"},
       Type::kString,
       ColumnDiag{
           "c", Type::kString, "boolean", 2, 4, 2, {}, {{2, "2024-01-01"}, {4, "2024-01-02"}}}},
  };
  for (auto& c : cases) {
    auto t = oneColumn(c.cells);
    ASSERT_TRUE(t) << c.name;
    ASSERT_EQ(t->ColumnCount(), 1u);
    EXPECT_EQ(TypeName(t->Columns()[0].Type), TypeName(c.type)) << c.name;
    if (c.diag) {
      ASSERT_EQ(t->Inference().size(), 1u) << c.name;
      EXPECT_EQ(t->Inference()[0], *c.diag) << c.name;
    } else {
      EXPECT_TRUE(t->Inference().empty()) << c.name;
    }
  }
}

TEST(BuildTable, FiveSamplesAndEveryReasonByCount) {
  auto t = oneColumn({"1", "x1", "12%", "x2", "1,5", "x3", "2,5", "x4", "x5", "x6", "3%", "4%"});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Inference().size(), 1u);
  const ColumnDiag& d = t->Inference()[0];
  EXPECT_EQ(d.Candidate, "number");
  EXPECT_EQ(d.Recognized, 1);
  EXPECT_EQ(d.Unresolved, 11);
  ASSERT_EQ(d.Samples.size(), 5u);
  EXPECT_EQ(d.Samples[4], (CellRef{6, "x3"}));
  ASSERT_EQ(d.Reasons.size(), 2u);
  EXPECT_EQ(d.Reasons[0],
            "number with a percent sign — percent-like measures need aggregation semantics (3 "
            "value(s))");
  EXPECT_EQ(d.Reasons[1], kDecimalCommaReason);
}

TEST(BuildTable, CellsAndRowShapes) {
  RawRows rows;
  rows.BeginRow();
  rows.Append(RawValue::Text(" 12 "));
  rows.Append(RawValue::Text(" true "));
  rows.Append(RawValue::Text("x"));
  rows.Append(RawValue::Text("dropped"));
  rows.BeginRow();  // a short row
  rows.Append(RawValue::Decimal("-0"));
  auto t = buildTable({"n", "b", "s"}, rows);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->RowCount(), 2u);
  EXPECT_EQ(t->At(0, 0), Cell::Number(12));
  EXPECT_EQ(t->At(0, 1), Cell::Bool(true));
  EXPECT_EQ(t->At(0, 2), Cell::Text("x"));
  EXPECT_TRUE(std::signbit(t->At(1, 0).Number()));
  EXPECT_TRUE(t->At(1, 1).IsNull());
  EXPECT_TRUE(t->At(1, 2).IsNull());
}

TEST(BuildTable, TextsInTheHeapAreNotCopied) {
  auto heap = base::ShareString("alpha 1");
  RawRows rows;
  rows.BeginRow();
  rows.Append(RawValue::Text(std::string_view(*heap).substr(0, 5)));
  auto t = buildTable({"a"}, rows, heap);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->At(0, 0).Text().data(), heap->data());
}

TEST(ValidateColumnNames, FirstFailureInOrder) {
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: valid
  } cases[] = {
      {{"a", "a"},
       "duplicate column name \"a\" (columns 1 and 2) — rename one of the columns in the source "
       "data"},
      {{"a", "a "}, ""},
      {{"a", "b", " \t"}, "column 3 has an empty name"},
      {{"", "x", "x"}, "column 1 has an empty name"},
      {{"x", "y\n", "y\n"},
       "duplicate column name \"y\\n\" (columns 2 and 3) — rename one of the columns in the "
       "source data"},
      {{"\u00a0"}, "column 1 has an empty name"},
      {{"\u200b"}, ""},
      // Names up to the bound in bytes pass, whatever their bytes; a blank
      // one is blank first, and an earlier fault is found first.
      {{"a", std::string(kMaxColumnNameBytes, '<'), std::string(kMaxColumnNameBytes, '\0')}, ""},
      {{"a", std::string(kMaxColumnNameBytes + 1, '\0')},
       "column 2 has a name of 16385 bytes, over the limit of 16384 — shorten the name in the "
       "source data"},
      {{std::string(kMaxColumnNameBytes / 2, 'x') +
        std::string(kMaxColumnNameBytes / 4 + 1, '\xff') +
        std::string(kMaxColumnNameBytes / 4, 'y')},
       "column 1 has a name of 16385 bytes, over the limit of 16384 — shorten the name in the "
       "source data"},
      {{std::string(kMaxColumnNameBytes + 1, ' ')}, "column 1 has an empty name"},
      {{"a", "a", std::string(kMaxColumnNameBytes + 1, 'a')},
       "duplicate column name \"a\" (columns 1 and 2) — rename one of the columns in the source "
       "data"},
  };
  for (const auto& c : cases) {
    auto r = ValidateColumnNames(c.names);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.names[0];
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  RawRows rows;
  auto t = buildTable({"a", "a"}, rows);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "duplicate column name \"a\" (columns 1 and 2) — rename one of the columns in the "
            "source data");
}

// The rule as written: each name against every earlier one.
std::string referenceNameCheck(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (base::TrimSpace(names[i]).empty()) {
      return "column " + std::to_string(i + 1) + " has an empty name";
    }
    if (names[i].size() > kMaxColumnNameBytes) {
      return "column " + std::to_string(i + 1) + " has a name of " +
             std::to_string(names[i].size()) + " bytes, over the limit of " +
             std::to_string(kMaxColumnNameBytes) + " — shorten the name in the source data";
    }
    for (size_t j = 0; j < i; ++j) {
      if (names[j] == names[i]) {
        return "duplicate column name " + base::Quote(names[i]) + " (columns " +
               std::to_string(j + 1) + " and " + std::to_string(i + 1) +
               ") — rename one of the columns in the source data";
      }
    }
  }
  return "";
}

// Random lists from a few names, blanks among them, of every length the
// index grows through: the indexed check finds what the plain rule finds.
TEST(ValidateColumnNames, AgreesWithThePlainRule) {
  const std::string overLong(kMaxColumnNameBytes + 1, 'z');
  const std::string_view pool[] = {"a",     "b", "a ", "c", " ", "", "é", "abcdefghijklmnopq",
                                   overLong};
  std::mt19937 rng(5);
  for (int iter = 0; iter < 4000; ++iter) {
    const size_t n = rng() % 48;
    const bool distinct = rng() % 2 == 0;
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
      if (distinct && rng() % 16 != 0) {
        names.push_back("n" + std::to_string(i));
      } else {
        names.emplace_back(pool[rng() % std::size(pool)]);
      }
    }
    auto r = ValidateColumnNames(names);
    EXPECT_EQ(r ? std::string() : r.error().Message(), referenceNameCheck(names)) << n;
  }
}

TEST(Format, NamesRoundTrip) {
  for (Format f :
       {Format::kCSV, Format::kJSON, Format::kMD, Format::kTOML, Format::kYAML, Format::kText}) {
    Format back;
    ASSERT_TRUE(ParseFormat(FormatName(f), back));
    EXPECT_EQ(back, f);
  }
  Format f;
  EXPECT_FALSE(ParseFormat("CSV", f));
  EXPECT_FALSE(ParseFormat("", f));
  EXPECT_EQ(FormatName(Format::kMD), "md");
}

TEST(ErrEmptyInput, IsASentinel) {
  base::Error wrapped = base::WithPrefix("parser: csv: ", ErrEmptyInput());
  EXPECT_EQ(wrapped.Message(), "parser: csv: parser: input is empty");
  EXPECT_TRUE(wrapped.Is(ErrEmptyInput()));
  EXPECT_FALSE(base::Error("parser: input is empty").Is(ErrEmptyInput()));
}

}  // namespace
}  // namespace orvinta::parser
