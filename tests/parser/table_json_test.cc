#include <gtest/gtest.h>

#include <cmath>

#include "jsonx/jsonx.h"
#include "parser/csv_reader.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

struct Doc {
  std::string Name;
  Table Data;
};
constexpr auto JSONFields(jsonx::Tag<Doc>) {
  return jsonx::Fields(jsonx::Field("name", &Doc::Name), jsonx::Field("table", &Doc::Data));
}

TEST(TableJSON, RoundTrip) {
  auto t = parseCSV(
      "n,d,b,s,e\n1.5,2024-01-05,true,x,\n-0,2024-01-05T10:00:00Z,false,\"a\"\"b\",\n"
      ",,,,\n1e21,,,y,\n7,,,z,\nq,,,z,\n");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Inference().size(), 1u);
  auto text = jsonx::Marshal(*t);
  ASSERT_TRUE(text) << text.error().Message();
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

  auto nums = parseCSV("n\n-0\n1e21\n0.1\n");
  ASSERT_TRUE(nums);
  EXPECT_EQ(*jsonx::Marshal(*nums),
            R"({"columns":[{"name":"n","type":"number"}],"rows":[[-0],[1e+21],[0.1]]})");
  Table nb;
  ASSERT_TRUE(jsonx::Unmarshal(*jsonx::Marshal(*nums), nb));
  EXPECT_TRUE(std::signbit(nb.At(0, 0).Number()));
  EXPECT_TRUE(nb == *nums);

  Doc d{"x", *t};
  auto docText = jsonx::Marshal(d);
  ASSERT_TRUE(docText);
  Doc d2;
  ASSERT_TRUE(jsonx::Unmarshal(*docText, d2));
  EXPECT_TRUE(d2.Data == *t);
}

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
  auto nested = jsonx::Unmarshal(R"({"name":"x","table":{"rows":[[1]]}})", d);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().Message().find("at $.table: rows[0]: 1 cells for 0 columns"),
            std::string::npos)
      << nested.error().Message();
}

}  // namespace
}  // namespace orvinta::parser
