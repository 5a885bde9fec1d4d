/*
 * Checks that parseTOML turns a TOML document into a typed table, by sending each input through a
 * shared case runner and comparing the table's text form or the error message. Records come either
 * from a [[rows]] array of tables or from an inline rows = [{…}] array. Columns follow the order
 * in which keys first appear across records, and a key a record lacks becomes null. The tests
 * cover each TOML datetime kind, the refusal of anything but flat records, the empty-input
 * sentinel, and a nesting bound that stops deep input before decoding.
 */
#include "parser/toml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/parser.h"
#include "reader_test_util.h"

namespace orvinta::parser {
namespace {

using testutil::TableText;

using Case = testutil::ReaderCase;

// The lambda takes the input by value and moves it into parseTOML, so the generic
// testutil::RunReaderCases can drive this reader with a plain case list.
void runTOMLCases(const std::vector<Case>& cases) {
  testutil::RunReaderCases([](std::string input) { return parseTOML(std::move(input)); }, cases);
}

// Expected text is a header line of name:type pairs, then one line per record with quoted texts
// and null for absent keys. In the first case the header is b a c because the second record adds
// c, so the first row ends in null and the second has null under a. 9007199254740993 is 2^53+1,
// which no double holds exactly, so it stays text. Hex 0x1F gives 31, octal 0o17 gives 15, and
// 1_000 gives 1000.
TEST(ParseTOML, Records) {
  runTOMLCases({
      {"array of tables, keys in document order",
       "[[rows]]\nb = \"x\"\na = 1\n\n[[rows]]\nb = \"y\"\nc = true\n",
       "b:string a:number c:boolean\n\"x\" 1 null\n\"y\" null true"},
      {"inline tables", "rows = [{a = 1}, {a = 2}]\n", "a:number\n1\n2"},
      {"inline tables over several lines", "rows = [\n  {z = 1, y = 2},  # first\n  {x = 3},\n]\n",
       "z:number y:number x:number\n1 2 null\nnull null 3"},
      {"an empty record is a row of missing cells", "rows = [{a = 1}, {}]\n", "a:number\n1\nnull"},
      {"a byte order mark is skipped",
       "\xEF\xBB\xBFrows = [{a = \"é\", b = 2024-01-05T10:00:00Z}]\n",
       "a:string b:date\n\"é\" \"2024-01-05T10:00:00Z\""},
      {"big integers and special floats stay text",
       "rows = [{n = 9007199254740993, f = inf, g = nan, h = -inf}]\n",
       "n:string f:string g:string h:string\n\"9007199254740993\" \"+Inf\" \"NaN\" \"-Inf\""},
      {"empty texts are cells", "rows = [{a = \"\"}, {a = ''}]\n", "a:string\n\"\"\n\"\""},
      {"integers in other bases", "rows = [{a = 0x1F, b = 0o17, c = 1_000}]\n",
       "a:number b:number c:number\n31 15 1000"},
  });
}

// Local date-times gain a Z and fractions lose trailing zeros (.500 becomes .5). A space separator
// becomes T. A value at midnight of its own offset collapses to a bare date. In the last case the
// text "soon" turns the column into text, so each datetime is shown as date, time, numeric offset
// and a zone name: date-local, datetime-local, UTC for Z or z, and the offset itself for +00:00.
TEST(ParseTOML, DateTimes) {
  runTOMLCases({
      {"local date", "rows = [{d = 2024-01-05}]\n", "d:date\n\"2024-01-05\""},
      {"local date-time", "rows = [{d = 2024-01-05T10:00:00}]\n",
       "d:date\n\"2024-01-05T10:00:00Z\""},
      {"local date-time at midnight", "rows = [{d = 2024-01-05T00:00:00}]\n",
       "d:date\n\"2024-01-05\""},
      {"offset date-time keeps its offset", "rows = [{d = 2024-01-05T10:00:00+03:00}]\n",
       "d:date\n\"2024-01-05T10:00:00+03:00\""},
      {"offset date-time with a fraction", "rows = [{d = 2024-01-05 10:30:00.500-05:30}]\n",
       "d:date\n\"2024-01-05T10:30:00.5-05:30\""},
      {"offset date-time at its own midnight", "rows = [{d = 2024-01-05T00:00:00+03:00}]\n",
       "d:date\n\"2024-01-05\""},
      // Mixed with text, each kind shows in the time-value text form with its zone name.
      {"the four kinds as text cells",
       "rows = [{d = 2024-01-05}, {d = 2024-01-05T10:00:00}, {d = 2024-01-05T10:00:00Z},\n"
       "        {d = 2024-01-05T10:00:00z}, {d = 2024-01-05T10:00:00+00:00},\n"
       "        {d = 2024-01-05T10:00:00.25-07:00}, {d = \"soon\"}]\n",
       "d:string\n"
       "\"2024-01-05 00:00:00 +0000 date-local\"\n"
       "\"2024-01-05 10:00:00 +0000 datetime-local\"\n"
       "\"2024-01-05 10:00:00 +0000 UTC\"\n"
       "\"2024-01-05 10:00:00 +0000 UTC\"\n"
       "\"2024-01-05 10:00:00 +0000 +0000\"\n"
       "\"2024-01-05 10:00:00.25 -0700 -0700\"\n"
       "\"soon\""},
  });
}

TEST(ParseTOML, ZuluAfterMultiByteText) {
  // Positions count characters; the zone must still be read at the right byte.
  auto t = parseTOML(
      "rows = [{n = \"Привет мир\", d = 2024-01-05T10:00:00Z}, {n = \"x\", d = \"y\"}]\n");
  // The second record's text "y" turns column d into text, so the zone name UTC appears in the
  // output only if the Z after the Cyrillic text was found.
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(TableText(*t),
            "n:string d:string\n\"Привет мир\" \"2024-01-05 10:00:00 +0000 UTC\"\n\"x\" \"y\"");
}

// Each case ends in true and expects its third field as the exact error message. Refusals name the
// record index and the column. "The first refused cell in column order" shows that b, which comes
// first in the document, is reported before a. A key of one space counts as an empty name.
// Duplicate-key and syntax messages carry line and column positions from the TOML decoding step.
TEST(ParseTOML, Errors) {
  // The TOML prefix wraps the parser's own empty-input message, so "parser:" shows twice. An empty
  // document, one with only comments, and rows = [] all share this text.
  const std::string empty = "parser: toml: parser: input is empty";
  runTOMLCases({
      {"empty document", "", empty, true},
      {"comments only", "# nothing here\n", empty, true},
      {"no records", "rows = []\n", empty, true},
      {"root key before the records", "title = \"x\"\n[[rows]]\na = 1\n",
       "parser: toml: root key \"title\" is not supported — records must be under [[rows]] or rows "
       "= [{…}] (ADR-0036)",
       true},
      {"a section after the records", "[[rows]]\na = 1\n[meta]\nz = 1\n[alpha]\n",
       "parser: toml: root key \"meta\" is not supported — records must be under [[rows]] or rows "
       "= [{…}] (ADR-0036)",
       true},
      {"a single table", "[rows]\na = 1\n",
       "parser: toml: \"rows\" must be an array of tables ([[rows]] or rows = [{…}]), got table",
       true},
      {"a number", "rows = 1\n",
       "parser: toml: \"rows\" must be an array of tables ([[rows]] or rows = [{…}]), got number",
       true},
      {"an array of numbers", "rows = [1, 2]\n",
       "parser: toml: rows[0]: expected inline table, got number", true},
      {"an array of strings after a table", "rows = [{a = 1}, \"x\"]\n",
       "parser: toml: rows[1]: expected inline table, got string", true},
      {"every record empty", "rows = [{}]\n", "parser: toml: no columns: every record is empty",
       true},
      {"array value", "rows = [{a = [1, 2]}]\n",
       "parser: toml: rows[0], column \"a\": array value is not supported — flatten the data first",
       true},
      {"inline table value", "rows = [{a = 1}, {a = {x = 1}}]\n",
       "parser: toml: rows[1], column \"a\": nested table value is not supported — flatten the "
       "data first",
       true},
      {"dotted key in a record", "[[rows]]\nx.y = 1\n",
       "parser: toml: rows[0], column \"x\": nested table value is not supported — flatten the "
       "data first",
       true},
      {"sub-table of a record", "[[rows]]\na = 1\n[rows.sub]\nb = 2\n",
       "parser: toml: rows[0], column \"sub\": nested table value is not supported — flatten the "
       "data first",
       true},
      {"array of tables in a record", "[[rows]]\na = 1\n[[rows.sub]]\nb = 2\n",
       "parser: toml: rows[0], column \"sub\": unsupported value type array of tables", true},
      {"local time", "rows = [{t = 07:32:00}]\n",
       "parser: toml: rows[0], column \"t\": local time without a date is not supported — use a "
       "full datetime",
       true},
      {"the first refused cell in column order", "[[rows]]\nb = [1]\na = {x = 1}\n",
       "parser: toml: rows[0], column \"b\": array value is not supported — flatten the data first",
       true},
      {"blank key", "rows = [{\" \" = 1}]\n", "parser: toml: column 1 has an empty name", true},
      {"duplicate key", "[[rows]]\na = 1\na = 2\n",
       "parser: toml: Error while parsing key-value pair: cannot redefine existing integer 'a' "
       "(line 3, column 5)",
       true},
      {"syntax error", "rows = [{a = }]\n",
       "parser: toml: Error while parsing key-value pair: expected value, saw '}' (line 1, "
       "column 14)",
       true},
  });
}

// Beyond the message text, the error must match the ErrEmptyInput sentinel through Is, for both an
// empty string and an empty rows array with no trailing newline.
TEST(ParseTOML, EmptyInputIsTheSentinel) {
  for (std::string input : {"", "rows = []"}) {
    auto t = parseTOML(input);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(ErrEmptyInput())) << input;
  }
}

// Four ways to nest deeply: 100000 dotted key segments, a table header with 100000 segments, 300
// inline tables each opened with a dotted key, and 100000 opening brackets. The last two are never
// closed, so the depth message must come before any syntax error is reported.
TEST(ParseTOML, DeepNestingIsRefusedBeforeDecoding) {
  std::string dotted = "[[rows]]\nx";
  for (int i = 0; i < 100000; ++i) dotted += ".a";
  std::string header = "[x";
  for (int i = 0; i < 100000; ++i) header += ".a";
  std::string inlineDeep = "rows = [{a = ";
  for (int i = 0; i < 300; ++i) inlineDeep += "{b.c = ";
  std::string arrays = "rows = [{a = " + std::string(100000, '[');
  for (const std::string& doc : {dotted + " = 1\n", header + "]\n", inlineDeep + "1", arrays}) {
    auto t = parseTOML(doc);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Message().find("nested deeper than 256 levels") != std::string::npos)
        << t.error().Message();
  }
  // Ordinary depth passes the bound (and then fails as a nested value).
  auto t = parseTOML("[[rows]]\nx.a.a.a.a = 1\n");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "parser: toml: rows[0], column \"x\": nested table value is not supported — flatten "
            "the data first");
}

// Depth must count structure, not dots. A string of 1000 dots and an array of 1000 floats pass the
// bound, and the array in column b is refused as a value instead.
TEST(ParseTOML, DotsInValuesDoNotCountAsNesting) {
  std::string row = "rows = [{a = \"";
  row += std::string(1000, '.');
  row += "\", b = [";
  for (int i = 0; i < 1000; ++i) row += "1.5, ";
  row += "]}]\n";
  auto t = parseTOML(row);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "parser: toml: rows[0], column \"b\": array value is not supported — flatten the data "
            "first");
  // Each [[rows]] opens a new record, so repeating 'k.1' is not a redefinition. The dot in the
  // quoted key, the float and the dotted comment are 2000 more places where a dot must not count
  // as nesting.
  std::string floats;
  for (int i = 0; i < 2000; ++i) floats += "[[rows]]\n'k.1' = 1.25 # a.b.c.d\n";
  EXPECT_TRUE(parseTOML(floats));
}

// The expected rows show one offset kept, one UTC time with its Z, a bare date, a number column
// mixing -3.5 and 1, and a missing boolean as null.
TEST(ParseTOML, Fixture) {
  auto t = parseTOML(testutil::ReadTestData("readings.toml"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(TableText(*t),
            "station:string at:date temp:number ok:boolean\n"
            "\"north\" \"2024-01-05T10:00:00Z\" -3.5 true\n"
            "\"south\" \"2024-01-05T10:00:00+03:00\" 1 null\n"
            "\"east\" \"2024-01-06\" null false");
}

}  // namespace
}  // namespace orvinta::parser
