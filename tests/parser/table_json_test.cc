/*
 * Checks the JSON form of a Table in both directions. Tables built by the CSV reader are marshaled
 * to exact text and read back equal. The tree-based decoder is held to strict errors that carry
 * their paths. expectTokenReaderAgrees is the shared oracle for the token reader ReadTableTokens:
 * a document it takes must decode to the same table through jsonx::ParseView and JSONDecode, and
 * one it declines must leave its table empty. That oracle runs over hand-written hostile documents
 * and over documents from randomTableDoc, a seeded generator that reports which ones it spoiled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "jsonx/jsonx.h"
#include "parser/csv_reader.h"
#include "parser/parser.h"
#include "parser/table_json.h"

namespace orvinta::parser {
namespace {

// Wraps a Table as a member of a larger object, so that a table's JSON is read and written as a
// nested value under the key "table".
struct Doc {
  std::string Name;
  Table Data;
};
// Gives jsonx the keys of Doc; Marshal and Unmarshal of a Doc go through these two fields.
constexpr auto JSONFields(jsonx::Tag<Doc>) {
  return jsonx::Fields(jsonx::Field("name", &Doc::Name), jsonx::Field("table", &Doc::Data));
}

TEST(TableJSON, RoundTrip) {
  // Column n has five non-empty cells. Of these, 1.5, -0, 1e21 and 7 read as numbers and q does
  // not, so n stays a string column and gets the only inference entry: 4 recognized of 5, one
  // unresolved, with q sampled at row 6. Column e is empty in every row and comes out as a string
  // column of nulls.
  auto t = parseCSV(
      "n,d,b,s,e\n1.5,2024-01-05,true,x,\n-0,2024-01-05T10:00:00Z,false,\"a\"\"b\",\n"
      ",,,,\n1e21,,,y,\n7,,,z,\nq,,,z,\n");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Inference().size(), 1u);
  auto text = jsonx::Marshal(*t);
  ASSERT_TRUE(text) << text.error().Message();
  // Texts of a string column keep their source spelling, such as -0 and 1e21, and a"b shows the
  // CSV quote doubling undone and JSON escaping applied.
  EXPECT_EQ(*text,
            R"({"columns":[{"name":"n","type":"string"},{"name":"d","type":"date"},)"
            R"({"name":"b","type":"boolean"},{"name":"s","type":"string"},)"
            R"({"name":"e","type":"string"}],"rows":[["1.5","2024-01-05",true,"x",null],)"
            R"(["-0","2024-01-05T10:00:00Z",false,"a\"b",null],[null,null,null,null,null],)"
            R"(["1e21",null,null,"y",null],["7",null,null,"z",null],["q",null,null,"z",null]],)"
            R"("inference":[{"name":"n","type":"string","candidate":"number","recognized":4,)"
            R"("total":5,"unresolved":1,"samples":[{"row":6,"value":"q"}]}]})");
  Table back;
  ASSERT_TRUE(jsonx::Unmarshal(*text, back));
  EXPECT_TRUE(back == *t);

  // Once every cell is a number the column is typed number, and numbers are written in their
  // shortest form: 1e21 becomes 1e+21 while -0 keeps its sign.
  auto nums = parseCSV("n\n-0\n1e21\n0.1\n");
  ASSERT_TRUE(nums);
  EXPECT_EQ(*jsonx::Marshal(*nums),
            R"({"columns":[{"name":"n","type":"number"}],"rows":[[-0],[1e+21],[0.1]]})");
  Table nb;
  ASSERT_TRUE(jsonx::Unmarshal(*jsonx::Marshal(*nums), nb));
  // The sign is checked on its own because the == on the next line does not tell -0 from 0.
  EXPECT_TRUE(std::signbit(nb.At(0, 0).Number()));
  EXPECT_TRUE(nb == *nums);

  // The same table, nested inside a Doc, must also survive the trip, so its reader is tested
  // starting mid-document.
  Doc d{"x", *t};
  auto docText = jsonx::Marshal(d);
  ASSERT_TRUE(docText);
  Doc d2;
  ASSERT_TRUE(jsonx::Unmarshal(*docText, d2));
  EXPECT_TRUE(d2.Data == *t);
}

// Each case is a malformed document. Only a part of the error is matched, which pins the path,
// such as rows[0][1], and the reason.
TEST(TableJSON, StrictReading) {
  const std::string cols = R"("columns":[{"name":"n","type":"number"},{"name":"d","type":"date"}])";
  struct Case {
    std::string json;
    std::string error;  // a part of the message
  } cases[] = {
      {"{" + cols + R"(,"rows":[[1,"2024-01-05",3]]})", "rows[0]: 3 cells for 2 columns"},
      {"{" + cols + R"(,"rows":[["1","2024-01-05"]]})",
       "rows[0][0]: string does not fit column \"n\" of type \"number\""},
      {"{" + cols + R"(,"rows":[[1,"soon"]]})",
       "rows[0][1]: \"soon\" is not a date (YYYY-MM-DD or RFC 3339)"},
      {"{" + cols + R"(,"rows":[[1e400,null]]})", "rows[0][0]: number 1e400 is out of range"},
      {"{" + cols + R"(,"rows":[[[1],null]]})",
       "rows[0][0]: array does not fit column \"n\" of type \"number\""},
      {"{" + cols + R"(,"rows":[{}]})", "rows[0]: want an array, got object"},
      {"{" + cols + R"(,"extra":1})",
       "unknown field \"extra\" (allowed keys here: columns, rows, inference)"},
      {R"({"columns":[{"name":"n","type":"Number"}]})", "columns[0].type: unknown type \"Number\""},
      {R"({"columns":[{"name":"n","kind":"number"}]})",
       "unknown field \"kind\" at columns[0] (allowed keys here: name, type)"},
      {R"({"columns":[{"name":"n"},{"name":"n"}]})",
       "columns: duplicate column name \"n\" (columns 1 and 2)"},
      {R"({"columns":[{"name":" "}]})", "columns: column 1 has an empty name"},
      {R"({"columns":[{"name":"s"}],"inference":[{"name":"s","type":"string","extra":1}]})",
       "inference: json: unknown field \"extra\" at $[0]"},
      {R"({"columns":[{"name":"s"}],"inference":[{"name":"t","type":"string"}]})",
       "inference[0]: no text column \"t\""},
      {R"([1])", "want an object, got array"},
  };
  for (const auto& c : cases) {
    Table t;
    auto ok = jsonx::Unmarshal(c.json, t);
    ASSERT_FALSE(ok) << c.json;
    EXPECT_NE(ok.error().Message().find(c.error), std::string::npos)
        << c.json << "\n  got: " << ok.error().Message();
  }
  Table t;
  // Keys are matched without regard to case, so Columns, Name and TYPE are taken as their
  // lower-case forms, and a null cell is allowed in a boolean column.
  auto ok =
      jsonx::Unmarshal(R"({"Columns":[{"Name":"a","TYPE":"boolean"}],"rows":[[true],[null]]})", t);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(t.Columns()[0].Type, Type::kBoolean);
  EXPECT_EQ(t.RowCount(), 2u);
  EXPECT_TRUE(t.At(1, 0).IsNull());
  // A short row's missing trailing cells are nulls.
  Table shortRows;
  ok = jsonx::Unmarshal("{" + cols + R"(,"rows":[[1,"2024-01-05"],[2],[]]})", shortRows);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(shortRows.RowCount(), 3u);
  EXPECT_EQ(shortRows.At(1, 0).Number(), 2);
  EXPECT_TRUE(shortRows.At(1, 1).IsNull());
  EXPECT_TRUE(shortRows.At(2, 0).IsNull());
  Doc d;
  // A nested table with rows but no columns is refused, and the message puts the table's place in
  // the outer document, $.table, ahead of the table's own path.
  auto nested = jsonx::Unmarshal(R"({"name":"x","table":{"rows":[[1]]}})", d);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().Message().find("at $.table: rows[0]: 1 cells for 0 columns"),
            std::string::npos)
      << nested.error().Message();
}

// Reads doc with the token reader and checks it against the tree reader:
// whatever the token reader takes, the tree reader takes too, with the same
// table, and exactly the value is consumed; what it declines it leaves
// alone. Returns whether the token reader took it.
bool expectTokenReaderAgrees(const std::string& doc) {
  Table viaTree;
  auto tree = jsonx::ParseView(doc);
  // Starts as a failure, so a document jsonx cannot parse at all counts as refused by the tree
  // reader; if the token reader takes such a document, the check below fails.
  base::Expected<void> treeOk = base::Unexpected("not JSON");
  if (tree) treeOk = JSONDecode(jsonx::Tag<Table>{}, *tree, viaTree);

  jsonx::Tokenizer tz(doc);
  auto first = tz.Next();
  Table viaTokens;
  // ReadTableTokens receives the first token already taken from the tokenizer and continues from
  // there; a missing first token counts as declined.
  const bool taken = first && ReadTableTokens(tz, *first, viaTokens);
  if (!taken) {
    // A declined document must not leave a half-filled table behind, so both counts must still be
    // zero.
    EXPECT_EQ(viaTokens.ColumnCount(), 0u) << doc;
    EXPECT_EQ(viaTokens.RowCount(), 0u) << doc;
    return false;
  }
  EXPECT_TRUE(treeOk) << doc << "\n  the tree reader refuses: " << treeOk.error().Message();
  EXPECT_TRUE(viaTokens == viaTree) << doc;
  // Marshal tells -0 from 0, which Cell == does not.
  EXPECT_EQ(*jsonx::Marshal(viaTokens), *jsonx::Marshal(viaTree)) << doc;
  // After the table the tokenizer must be at the end of input, which shows that the token reader
  // consumed the whole value and nothing past it.
  auto end = tz.Next();
  EXPECT_TRUE(end && end->kind == jsonx::TokenKind::kEnd) << doc;
  return true;
}

TEST(TableJSON, TokenReaderAgreesOnHostileDocuments) {
  const std::string n = R"("columns":[{"name":"n","type":"number"}])";
  struct Case {
    std::string doc;
    // Whether the token reader is expected to take the document; false covers both the forms it
    // leaves to the tree reader and the documents both refuse.
    bool taken;
  } cases[] = {
      {"{}", true},
      {R"({"columns":null,"rows":null})", true},
      {"{" + n + R"(,"rows":null})", true},
      {"{" + n + R"(,"rows":[[1],[],[-0],[null],[1e-400]]})", true},
      {R"({"c\u006flumns":[{"NAME":"n","Type":"number"}],"ROWS":[[1e21]]})", true},
      {"{\"columns\":[{\"name\":\"s\",\"type\":\"string\"}],\"rows\":[[\"\xff\xfe\"],"
       R"(["\ud800"],["a\"\u00e9"]]})",
       true},
      {R"({"columns":[{"name":"d","type":"date"}],"rows":[["2024\u002d01-05"],[null]]})", true},
      {R"({"inference":[{"name":"s","type":"string","candidate":"number","recognized":1,)"
       R"("total":2,"unresolved":1}],"columns":[{"name":"s","type":"string"}],"rows":[["a"]]})",
       true},
      // Forms the tree reader takes and the token reader leaves to it.
      {R"({"rows":[[1]],"columns":[{"name":"n","type":"number"}]})", false},
      {"{" + n + R"(,"Columns":[{"name":"m","type":"string"}],"rows":[["x"]]})", false},
      {R"({"rows":[]})", false},
      {"null", false},
      // Refused by both.
      {"[]", false},
      {R"("table")", false},
      {"{" + n + R"(,"rows":[[1],[2])", false},
      {"{" + n + R"(,"rows":[[1,]]})", false},
      {"{" + n + R"(,"rows":[[-]]})", false},
      {"{" + n + R"(,"rows":[)" + std::string(20000, '[') + std::string(20000, ']') + "]}", false},
      {"{" + n + R"(,"rows":[[1e400]]})", false},
      {"{" + n + R"(,"rows":[[1,2]]})", false},
      {"{" + n + R"(,"rows":[["1"]]})", false},
      {"{" + n + R"(,"rows":[[true]]})", false},
      {"{" + n + R"(,"rows":[[[1]]]})", false},
      {"{" + n + R"(,"rows":[[{}]]})", false},
      {"{" + n + R"(,"rows":[[1],"x"]})", false},
      {"{" + n + R"(,"rows":{}})", false},
      {"{" + n + R"(,"rows":[[1]],"extra":1})", false},
      {R"({"columns":[{"name":"d","type":"date"}],"rows":[["2024-13-01"]]})", false},
      {R"({"columns":[{"name":"b","type":"boolean"}],"rows":[[1]]})", false},
      {R"({"columns":[{"name":"n"},{"name":"n"}],"rows":[]})", false},
      {R"({"columns":[{"name":"n","type":"Number"}],"rows":[]})", false},
      {R"({"columns":{"name":"n"},"rows":[]})", false},
      {R"({"columns":[{"name":"s"}],"inference":[{"name":"t","type":"string"}]})", false},
      {R"({"columns":[{"name":"s"}],"inference":{"name":"s"}})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(expectTokenReaderAgrees(c.doc), c.taken) << c.doc;
}

// A random table document, written by hand for the forms a writer never
// produces (escapes, number literals, white space, short rows, key
// spellings); a few have one cell or member that spoils them.
std::string randomTableDoc(std::mt19937& rng, bool& spoiled) {
  // Picks one entry of a fixed array by taking the generator's output modulo the array's size.
  auto pick = [&rng](const auto& list) { return list[rng() % std::size(list)]; };
  const char* spaces[] = {"", " ", "\n    "};
  const char* types[] = {"number", "string", "boolean", "date"};
  const char* numbers[] = {"0",
                           "-0",
                           "1.5",
                           "1e21",
                           "-2.5E-3",
                           "5e-324",
                           "1e-400",
                           "0.10000000",
                           "123456789012345678901234567890",
                           "1.7976931348623157e308"};
  const char* texts[] = {R"("x")",      R"("")",        R"("Привет <&>")", R"("a\"b\\c")",
                         R"("\u00e9")", R"("\ud800z")", "\"\xff\xc3\"",    R"("tab\tx")"};
  const char* dates[] = {R"("2024-01-05")", R"("2024-01-05T10:00:00Z")", R"("2024\u002d02-29")"};
  const char* spoilers[] = {"1e400", "[1]", "{}"};  // no column takes these
  const size_t cols = rng() % 6;
  std::vector<std::string> colTypes;
  std::string doc = "{";
  doc += pick(spaces);
  // One document in four spells the key Columns, which must still be taken because keys match
  // without regard to case.
  doc += rng() % 4 == 0 ? R"("Columns":[)" : R"("columns":[)";
  for (size_t c = 0; c < cols; ++c) {
    colTypes.push_back(pick(types));
    if (c > 0) doc += ",";
    doc += pick(spaces);
    doc += rng() % 3 == 0 ? R"({"name":"c\u00)" + std::to_string(30 + c) + "\""
                          : R"({"name":"c)" + std::to_string(c) + "\"";
    doc += R"(,"type":")" + colTypes.back() + "\"}";
  }
  doc += "],";
  doc += pick(spaces);
  doc += R"("rows":[)";
  spoiled = false;
  const size_t rows = rng() % 40;
  // One document in eight picks a cell index from 0 to rows × cols to spoil. Short rows write
  // fewer cells than that, so the index may never be reached, and spoiled is set only when a
  // spoiler is actually written. With no rows or no columns the index is 0 and no cell exists.
  const size_t spoilAt = rng() % 8 == 0 ? rng() % (rows * cols + 1) : SIZE_MAX;
  size_t cell = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) doc += ",";
    doc += pick(spaces);
    doc += "[";
    // One row in five is short, from zero cells up to the full width; the readers fill its missing
    // trailing cells with nulls.
    const size_t width = rng() % 5 == 0 ? rng() % (cols + 1) : cols;
    for (size_t c = 0; c < width; ++c, ++cell) {
      if (c > 0) doc += ", ";
      if (cell == spoilAt) {
        doc += pick(spoilers);
        spoiled = true;
      } else if (rng() % 5 == 0) {
        doc += "null";
      } else if (colTypes[c] == "number") {
        doc += pick(numbers);
      } else if (colTypes[c] == "string") {
        doc += pick(texts);
      } else if (colTypes[c] == "boolean") {
        doc += rng() % 2 == 0 ? "true" : "false";
      } else {
        doc += pick(dates);
      }
    }
    doc += "]";
  }
  doc += "]";
  // At most one inference entry is added, for the first string column that wins a one-in-three
  // draw, and its name matches that column, so both readers accept it.
  for (size_t c = 0; c < cols; ++c) {
    if (colTypes[c] == "string" && rng() % 3 == 0) {
      doc += R"(,"inference":[{"name":"c)" + std::to_string(c) +
             R"(","type":"string","candidate":"number","recognized":1,"total":2,)"
             R"("unresolved":1,"samples":[{"row":1,"value":"q"}]}])";
      break;
    }
  }
  doc += pick(spaces);
  doc += "}";
  return doc;
}

TEST(TableJSON, TokenReaderAgreesOnGeneratedTables) {
  // A fixed seed makes the 400 documents the same on every run, so the document printed with a
  // failure reproduces it.
  std::mt19937 rng(20261215);
  size_t taken = 0;
  for (int i = 0; i < 400; ++i) {
    bool spoiled = false;
    const std::string doc = randomTableDoc(rng, spoiled);
    const bool took = expectTokenReaderAgrees(doc);
    // A document must be taken exactly when no spoiler was written into it.
    EXPECT_EQ(took, !spoiled) << doc;
    taken += took ? 1 : 0;
  }
  // Spoiling is rare enough that most documents must be taken; otherwise the agreement checks
  // would run over almost nothing.
  EXPECT_GT(taken, 300u);

  // Thousands of rows, as the writer lays them out, with more input after
  // them: the columns are sized from an estimate more than once.
  std::string csv = "n,s,b,d\n";
  for (int r = 0; r < 5000; ++r) {
    // Row numbers divisible by 7 are negated, every third row holds true with nulls between, every
    // fifth has a null date, and the s column cycles through thirteen texts.
    csv += std::to_string(r % 7 == 0 ? -r : r) + ".25,s" + std::to_string(r % 13) + "," +
           (r % 3 == 0 ? "true" : "") + "," + (r % 5 == 0 ? "" : "2024-01-05") + "\n";
  }
  auto t = parseCSV(csv);
  ASSERT_TRUE(t);
  for (jsonx::Layout layout : {jsonx::Layout::kCompact, jsonx::Layout::kIndent}) {
    auto text = jsonx::Marshal(*t, jsonx::WriteOptions{.layout = layout});
    ASSERT_TRUE(text);
    EXPECT_TRUE(expectTokenReaderAgrees(*text));
    // A mebibyte of spaces and a second value after the table must not disturb the token reader,
    // which must still read a table equal to the source.
    const std::string more = *text + std::string(1 << 20, ' ') + "[1]";
    jsonx::Tokenizer tz(more);
    Table big;
    ASSERT_TRUE(ReadTableTokens(tz, *tz.Next(), big));
    EXPECT_TRUE(big == *t);
  }
}

}  // namespace
}  // namespace orvinta::parser
