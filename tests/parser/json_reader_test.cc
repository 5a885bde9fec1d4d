/*
 * Tests the JSON table reader, which takes a top-level array of objects (records, where columns
 * are the union of keys) or of arrays (rows, with an optional header row of texts). The
 * table-driven cases go through runCases, which runs parseJSON and parseJSONPlain on the same
 * input and requires them to agree on the table or on the error message. Separate tests cover the
 * empty-input sentinel, the cell cap for sparse records, deep nesting, a fixture file, and input
 * that changes between the reader's two passes.
 */
#include "parser/json_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "parser/internal/json.h"
#include "parser/parser.h"
#include "reader_test_util.h"

namespace orvinta::parser {
namespace {

using testutil::TableText;

using Case = testutil::ReaderCase;

// parseJSON against its plain reference, then against the expectation.
void runCases(const std::vector<Case>& cases) {
  // The lambda returns parseJSON's result, so the expectation is checked against the main parser,
  // while the plain parser only has to agree with it.
  testutil::RunReaderCases(
      [](const std::string& input) {
        auto t = parseJSON(input);
        auto plain = parseJSONPlain(input);
        EXPECT_EQ(t.has_value(), plain.has_value()) << input;
        if (t && plain) {
          EXPECT_TRUE(*t == *plain) << input << ":\n"
                                    << TableText(*t) << "\nplain:\n"
                                    << TableText(*plain);
        } else if (!t && !plain) {
          // Messages are compared only when both parsers fail; if one succeeds and the other
          // fails, the has_value check above already reports it and neither branch runs.
          EXPECT_EQ(t.error().Message(), plain.error().Message()) << input;
        }
        return t;
      },
      cases);
}

// In records mode a column's type comes from the content of all its cells, not from JSON types. A
// column with any value that does not fit falls back to text for every cell: in the "turns text
// midway" case, 1 in column a becomes "1" once "x" appears. Literals a double cannot hold exactly
// stay text: 12345678901234567890 overflows the exact range, 1e400 overflows the double range, and
// 9007199254740993 is 2^53+1, which has no exact double.
TEST(ParseJSON, Records) {
  runCases({
      {"key union in first-seen order", R"([{"a":1,"b":"x"},{"b":"y","c":true}])",
       "a:number b:string c:boolean\n1 \"x\" null\nnull \"y\" true"},
      {"null elements are rows of missing cells", R"([null,{"a":1},null])",
       "a:number\nnull\n1\nnull"},
      {"the last of a repeated key counts", R"([{"a":1,"a":2}])", "a:number\n2"},
      {"typing by content, not by JSON type", R"([{"a":1,"b":true},{"a":"2","b":"true"}])",
       "a:number b:boolean\n1 true\n2 true"},
      {"number literals that stay text",
       R"([{"n":12345678901234567890,"f":1e400,"g":9007199254740993}])",
       "n:string f:string g:string\n\"12345678901234567890\" \"1e400\" \"9007199254740993\""},
      {"exact literals that are numbers", R"([{"a":1.0,"b":-0,"c":1e3,"d":0.10}])",
       "a:number b:number c:number d:number\n1 -0 1000 0.1"},
      {"escaped keys and texts", R"([{"k\u00e9y":"a\nb","t":"\"q\""}])",
       "kéy:string t:string\n\"a\\nb\" \"\\\"q\\\"\""},
      {"records in a new key order", R"([{"a":1,"b":2},{"b":3,"c":4,"a":5}])",
       "a:number b:number c:number\n1 2 null\n5 3 4"},
      {"a column turns text midway",
       R"([{"a":1,"b":"2024-01-05"},{"c":1},{"a":"x","b":true},{"a":null,"a":"y"}])",
       "a:string b:string c:number\n\"1\" \"2024-01-05\" null\nnull null 1\n\"x\" \"true\" "
       "null\n\"y\" null null"},
      {"a column of one kind after missing cells", R"([{"b":1},{"b":2},{"a":true},{},{"a":false}])",
       "b:number a:boolean\n1 null\n2 null\nnull true\nnull null\nnull false"},
      {"a null value is missing", R"([{"a":null},{"a":"x"}])", "a:string\nnull\n\"x\""},
      {"empty texts are cells", R"([{"a":""},{"a":""}])", "a:string\n\"\"\n\"\""},
  });
}

// In rows mode, a first row made only of texts becomes the header only when another row follows;
// otherwise columns are named col1, col2 and so on. Nulls before the header are dropped, while
// nulls after it, or in a table without a header, become all-null rows.
TEST(ParseJSON, Rows) {
  runCases({
      {"header row of texts", R"([["name","qty"],["x",1],null])",
       "name:string qty:number\n\"x\" 1\nnull null"},
      {"a single row of texts is data", R"([["a","b"]])", "col1:string col2:string\n\"a\" \"b\""},
      {"a first row with a number is data", R"([["a",1],["b",2]])",
       "col1:string col2:number\n\"a\" 1\n\"b\" 2"},
      {"nulls before the header are dropped", R"([null,["a","b"],["x","y"],null])",
       "a:string b:string\n\"x\" \"y\"\nnull null"},
      {"a header after a null has no rows", R"([null,["a","b"]])", "a:string b:string"},
      {"nulls stay rows without a header", R"([null,[1],null,[2]])",
       "col1:number\nnull\n1\nnull\n2"},
      {"a literal beyond the double range stays text", "[[1e400]]", "col1:string\n\"1e400\""},
      {"header texts are not trimmed", R"([[" a","b "],[1,2]])", " a:number b :number\n1 2"},
  });
}

// The order of these cases shows which fault wins. A syntax error beats any element fault, a shape
// fault beats an earlier nested value, and a nested value beats blank keys and ragged rows. Among
// nested values, the first one in column order is reported. The trailing true comes with every
// expected error message.
TEST(ParseJSON, Errors) {
  // The inner "parser:" prefix is the shared empty-input error wrapped by the json reader;
  // EmptyInputIsTheSentinel checks that this is the same error by identity.
  const std::string empty = "parser: json: parser: input is empty";
  runCases({
      {"blank", " \n\t", empty, true},
      {"null", "null", empty, true},
      {"empty array", "[]", empty, true},
      {"only nulls", "[null, null]", empty, true},
      {"object at the top", R"({"a":1})",
       "parser: json: expected array: the top-level value is object, not an array", true},
      {"string at the top", R"("x")",
       "parser: json: expected array: the top-level value is string, not an array", true},
      {"scalar elements", "[1,2]", "parser: json: element 0: expected object or array, got number",
       true},
      {"a string after nulls", R"([null,"x"])",
       "parser: json: element 1: expected object or array, got string", true},
      {"records: a non-object element", R"([{"a":1},[1]])",
       "parser: json: element 1: expected object, got array", true},
      {"records: the shape fault beats an earlier nested value", R"([{"a":{}},5])",
       "parser: json: element 1: expected object, got number", true},
      {"records: empty key", R"([{"a":1},{"":1}])", "parser: json: element 1: empty column name",
       true},
      {"records: blank key", R"([{" ":1}])", "parser: json: column 1 has an empty name", true},
      {"records: a nested value beats a blank key", R"([{"a":1," ":2},{"b":3},{"a":{}}])",
       "parser: json: element 2, column \"a\": nested object value is not supported — flatten the "
       "data first",
       true},
      {"records: the first blank key is named", R"([{"a":1," ":2},{"\t":3,"b":1}])",
       "parser: json: column 2 has an empty name", true},
      {"records: no keys", "[{},null]", "parser: json: no columns: every record is empty or null",
       true},
      {"records: nested object", R"([{"a":{"x":1}}])",
       "parser: json: element 0, column \"a\": nested object value is not supported — flatten the "
       "data first",
       true},
      {"records: first offending cell in column order", R"([{"a":1,"b":2},{"b":[1],"a":{}}])",
       "parser: json: element 1, column \"a\": nested object value is not supported — flatten the "
       "data first",
       true},
      {"records: array value", R"([{"a":1},{"a":[]}])",
       "parser: json: element 1, column \"a\": array value is not supported — flatten the data "
       "first",
       true},
      {"records: a nested value replaced by a later one", R"([{"a":{},"a":1},{"a":[1],"a":2}])",
       "a:number\n1\n2", false},
      {"rows: a non-array element", R"([[1],{"a":1}])",
       "parser: json: element 1: expected array, got object", true},
      {"rows: nested object", R"([[1,{"x":1}]])",
       "parser: json: element 0, column 2: nested object value is not supported — flatten the data "
       "first",
       true},
      {"rows: nested array", "[[[]]]",
       "parser: json: element 0, column 1: array value is not supported — flatten the data first",
       true},
      {"rows: ragged", "[[1,2],[3]]",
       "parser: json: ragged rows: first non-null row has 2 fields, another row has 1", true},
      {"rows: ragged with an empty row", "[[1,2],[]]",
       "parser: json: ragged rows: first non-null row has 2 fields, another row has 0", true},
      {"rows: empty reference row", "[null,[],[1]]",
       "parser: json: no columns: rows are empty or null", true},
      {"rows: nested value beats ragged rows", R"([[1,2],[3],[{}]])",
       "parser: json: element 2, column 1: nested object value is not supported — flatten the data "
       "first",
       true},
      {"rows: duplicate header names", R"([["a","a"],[1,2]])",
       "parser: json: duplicate column name \"a\" (columns 1 and 2) — rename one of the columns in "
       "the source data",
       true},
      {"syntax error beats an element fault", R"([{"a":{}},5,@])",
       "parser: json: expected array: invalid character '@' looking for beginning of value at byte "
       "12",
       true},
      {"unbalanced", R"([{"a":1},)", "parser: json: expected array: unbalanced document", true},
      {"trailing value", R"([{"a":1}] [2])",
       "parser: json: expected array: unexpected trailing value after the root value at byte 10",
       true},
      {"trailing value after a fault", R"([1] [2])",
       "parser: json: expected array: unexpected trailing value after the root value at byte 4",
       true},
      {"byte order mark", "\xEF\xBB\xBF[]",
       "parser: json: expected array: invalid character byte 0xEF looking for beginning of value "
       "at byte 0",
       true},
  });
}

// An empty string, null, an empty array and an array of only nulls must all give the shared
// empty-input error itself, tested with Is rather than by matching the message.
TEST(ParseJSON, EmptyInputIsTheSentinel) {
  for (std::string input : {"", "null", "[]", "[null]"}) {
    auto t = parseJSON(input);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(ErrEmptyInput())) << input;
  }
}

// A number kept as text only for precision produces no inference note, unlike the fixture's units
// column.
TEST(ParseJSON, BigLiteralHasNoDiagnostic) {
  auto t = parseJSON(R"([{"n":12345678901234567890}])");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Inference().empty());
}

// 100000 open brackets inside a record never close, yet the error must name a nesting limit rather
// than an unbalanced document.
TEST(ParseJSON, DeepNestingIsASyntaxError) {
  std::string deep = "[{\"a\":" + std::string(100000, '[');
  auto t = parseJSON(deep);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("parser: json: expected array: nesting deeper than"))
      << t.error().Message();
}

// Each of the 3000 records has its own key, giving 3000 columns by 3000 rows, that is 9000000
// cells, which is above the 4194304 cell cap, so the table is refused.
TEST(ParseJSON, SparseRecordsAreBounded) {
  std::string doc = "[";
  // The first element starts with {"k and later ones with ,{"k, which builds
  // [{"k0":1},{"k1":1},...].
  for (int i = 0; i < 3000; ++i) doc += (i ? ",{\"k" : "{\"k") + std::to_string(i) + "\":1}";
  doc += "]";
  auto t = parseJSON(doc);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "parser: json: table too large: more than 4194304 cells — the records have too few "
            "keys in common");
}

// A column of numbers with a word among them is read a second time for its
// text cells; the input may change in between (a mapped file read in
// place). Records that no longer fit the first reading (another key, one
// more record, no records at all) refuse the table; other values in the same
// records show through.
TEST(ParseJSON, InputChangedBetweenThePassesIsRefused) {
  // Forty records hold a number in a, then the last holds "x", so column a needs a second pass to
  // fetch its text cells. The two spaces pad each record to the width of {"a":1},{"b":1}, so every
  // replacement below has the same length as the record it overwrites.
  std::string json = "[";
  for (int i = 0; i < 40; ++i) json += R"({"a":1,  "b":1},)";
  json += R"({"a":"x","b":1}])";
  // Searching from the halfway offset picks a record in the middle of the array rather than the
  // first one.
  const size_t record = json.find(R"({"a":1,  "b":1})", json.size() / 2);
  const std::string changed = "parser: json: " + ErrInputChanged().Message();
  struct Case {
    const char* name;
    std::string bytes;  // over the record in the middle
    std::string want;
  } cases[] = {
      {"another key", R"({"a":1,  "c":1})", changed},
      {"one more record", R"({"a":1},{"b":1})", changed},
      {"no longer records", R"([)", changed},
      {"other values", R"({"a":1,  "b":2})", "a:string b:number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = std::make_shared<std::string>(json);
    // The callback runs between the two passes and overwrites the middle record in the shared
    // buffer, without changing the buffer's length. Replacing its first byte with [ turns that
    // element into an array.
    auto t = internal::parseJSONBetweenPasses(
        base::ShareView(bytes, *bytes), [&] { bytes->replace(record, c.bytes.size(), c.bytes); });
    if (!t) {
      EXPECT_EQ(t.error().Message(), c.want);
      EXPECT_TRUE(t.error().Is(ErrInputChanged()));
      continue;
    }
    std::string text = TableText(*t);
    // Only the header line is compared. With changed values, a is still text because of the last
    // record and b stays a number. Each column must still hold exactly RowCount cells.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.want);
    for (size_t col = 0; col < t->ColumnCount(); ++col) {
      EXPECT_EQ(t->Data(col).Size(), t->RowCount());
    }
  }
}

// The units column holds "12" and "1,250". The comma keeps the column as text, and a single
// inference note names number as its candidate; the fixture must also match the plain parser.
TEST(ParseJSON, Fixture) {
  auto t = parseJSON(testutil::ReadTestData("sales.json"));
  ASSERT_TRUE(t) << t.error().Message();
  auto plain = parseJSONPlain(testutil::ReadTestData("sales.json"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*t == *plain);
  EXPECT_EQ(TableText(*t),
            "region:string month:date revenue:number units:string\n"
            "\"north\" \"2024-01-01\" 1200.5 \"12\"\n"
            "\"south\" \"2024-02-01\" 980 \"1,250\"\n"
            "null \"2024-03-01\" null null");
  ASSERT_EQ(t->Inference().size(), 1u);
  EXPECT_EQ(t->Inference()[0].Name, "units");
  EXPECT_EQ(t->Inference()[0].Candidate, "number");
}

}  // namespace
}  // namespace orvinta::parser
