/*
 * Tests the Markdown table reader. tableRow splits one pipe-delimited line into cells and handles
 * backslash escapes, isSeparatorRow recognises the dash row, and parseMD is checked end to end
 * through a local render helper that turns a table or error into one compact string.
 */
#include "parser/md_reader.h"

#include <gtest/gtest.h>

#include "parser/parser.h"

namespace orvinta::parser {
namespace {

// A backslash is removed before a pipe, a backslash or *, but kept before a letter. A pipe that
// closes the line still ends the row even after a backslash, and backticks do not protect pipes. A
// lone pipe, or a line that does not both start and end with a pipe, is not a row.
TEST(SplitPipes, EscapesAndCells) {
  struct Case {
    std::string_view line;
    std::optional<std::vector<std::string_view>> want;
  } cases[] = {
      {"| a \\| b | c |", std::vector<std::string_view>{"a | b", "c"}},
      {"|a\\\\|b|", std::vector<std::string_view>{"a\\", "b"}},
      {"|\\a\\*|", std::vector<std::string_view>{"\\a*"}},
      {"|x\\|", std::vector<std::string_view>{"x\\"}},  // the outer pipe is no escape
      {"||", std::vector<std::string_view>{""}},
      {"  | `a|b` |  ", std::vector<std::string_view>{"`a", "b`"}},
      {"|", std::nullopt},
      {"a | b", std::nullopt},
      {"| a", std::nullopt},
  };
  for (const auto& c : cases) {
    // Unescaped cells such as "a | b" are not substrings of the line, so the returned views rely
    // on store to hold them; store stays alive through the comparison.
    RawRows store;
    auto got = tableRow(c.line, store);
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// Each cell must be dashes with an optional colon at either end. A space inside a cell, an empty
// cell, no cells at all, or colons with no dash all fail.
TEST(IsSeparatorRow, Cells) {
  using V = std::vector<std::string_view>;
  EXPECT_TRUE(isSeparatorRow(V{"---", ":---", "---:", ":-:"}));
  EXPECT_FALSE(isSeparatorRow(V{"---", "- -"}));
  EXPECT_FALSE(isSeparatorRow(V{"---", ""}));
  EXPECT_FALSE(isSeparatorRow(V{}));
  EXPECT_FALSE(isSeparatorRow(V{"::"}));
}

// The header is rendered as name:type pairs, then each row as |cell|cell|. Numbers go through
// std::to_string, so 1 shows as 1.000000.
std::string render(const base::Expected<Table>& t) {
  if (!t) return "error: " + t.error().Message();
  std::string out;
  for (const auto& c : t->Columns()) out += c.Name + ":" + std::string(TypeName(c.Type)) + " ";
  for (size_t r = 0; r < t->RowCount(); ++r) {
    out += "|";
    for (size_t c = 0; c < t->ColumnCount(); ++c) {
      Cell cell = t->At(r, c);
      if (cell.IsNull()) {
        out += "null";
      } else if (cell.IsNumber()) {
        out += std::to_string(cell.Number());
      } else if (cell.IsText()) {
        out += std::string(cell.Text());
      } else {
        out += cell.Bool() ? "true" : "false";
      }
      out += "|";
    }
  }
  return out;
}

// Prose before the table is skipped, and the table ends at the first line without pipes. A BOM and
// CRLF line ends are tolerated. A header with no separator row still works, a later dash row is
// data, and a leading dash row is skipped, so the next line becomes the header. A dash row alone
// is not a table.
TEST(ParseMD, Tables) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"Intro prose.\n\n| a | b |\n|---|:-:|\n| 1 | x \\| y |\n|  | z |\nafter\n| 9 | 9 |\n",
       "a:number b:string |1.000000|x | y||null|z|"},
      {"\xEF\xBB\xBF| a |\n| 1 |", "a:number |1.000000|"},
      {"| a | b |\n| 1 | 2 |\n| --- | --- |", "a:string b:string |1|2||---|---|"},
      {"|---|\n| h |\n| true |", "h:boolean |true|"},
      {"| a |\r\n|---|\r\n| 2024-01-05 |\r\n", "a:date |2024-01-05|"},
      {"| a | b |\n|---|---|", "a:string b:string "},
      {"| a | b |\n|---|---|\n| 1 | 2 | 3 |", "error: parser: md: row has 3 cells, want 2"},
      {"| a | b |\n| 1 |", "error: parser: md: row has 1 cells, want 2"},
      {"  \n\t", "error: parser: md: parser: input is empty"},
      {"", "error: parser: md: parser: input is empty"},
      {"just text\nno pipes", "error: parser: md: parser: no markdown table found"},
      {"|---|---|", "error: parser: md: parser: no markdown table found"},
      {"| a | a |\n| 1 | 2 |",
       "error: parser: md: duplicate column name \"a\" (columns 1 and 2) — rename one of the "
       "columns in the source data"},
      {"|| b |\n| 1 | 2 |", "error: parser: md: column 1 has an empty name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(parseMD(c.input)), c.want) << c.input;
  }
  // The empty-input and no-table errors are also checked by identity, not only by message.
  auto none = parseMD("prose");
  EXPECT_TRUE(none.error().Is(ErrNoMarkdownTable()));
  EXPECT_TRUE(parseMD(" ").error().Is(ErrEmptyInput()));
}

}  // namespace
}  // namespace orvinta::parser
