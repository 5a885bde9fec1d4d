#include "jsonx/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/writer.h"

namespace orvinta::jsonx {
namespace {

Value mustParse(std::string_view text) {
  auto v = Parse(std::string(text));
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Message());
  return v ? *v : Value();
}

std::string write(const Value& v, WriteOptions options = {}) {
  Writer w(options);
  w.Tree(v);
  auto text = std::move(w).Finish();
  EXPECT_TRUE(text) << (text ? "" : text.error().Message());
  return text ? *text : "";
}

TEST(ValueTest, NavigatesATree) {
  Value v = mustParse(R"({"b":[1,"two",true,null,{"x":-0}],"a":{},"c":"\u00e9"})");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Size(), 3u);
  std::vector<std::string> keys;
  for (const Member& m : v.Members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));

  auto b = v.Find("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->IsArray());
  EXPECT_EQ(b->Size(), 5u);
  EXPECT_EQ((*b)[0].NumberText(), "1");
  EXPECT_EQ((*b)[1].String(), "two");
  EXPECT_TRUE((*b)[2].Bool());
  EXPECT_TRUE((*b)[3].IsNull());
  EXPECT_EQ((*b)[4].Find("x")->NumberText(), "-0");
  EXPECT_TRUE((*b)[5].IsNull());  // out of range
  EXPECT_EQ(v.Find("a")->Size(), 0u);
  EXPECT_EQ(v.Find("c")->String(), "\xC3\xA9");
  EXPECT_FALSE(v.Find("missing"));
  EXPECT_FALSE((*b)[0].Find("b"));

  std::vector<Kind> kinds;
  for (const Value& e : v.Find("b")->Elements()) kinds.push_back(e.Kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kNumber, Kind::kString, Kind::kBool, Kind::kNull,
                                      Kind::kObject}));
  // Ranges over other kinds are empty.
  for (const Value& e : v.Elements()) ADD_FAILURE() << "object has no elements " << e.Size();
  for (const Member& m : (*b)[0].Members()) ADD_FAILURE() << m.key;
}

TEST(ValueTest, NumbersKeepTheirLiteral) {
  Value v = mustParse(R"([0.10,1e3,-0,1.50,12345678901234567890,1E+2,0])");
  std::vector<std::string> got;
  for (const Value& e : v.Elements()) got.emplace_back(e.NumberText());
  EXPECT_EQ(got, (std::vector<std::string>{"0.10", "1e3", "-0", "1.50", "12345678901234567890",
                                           "1E+2", "0"}));
}

TEST(ValueTest, AsFloatTakesEveryNumberAndNothingElse) {
  double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Value v;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"literal 0.10", Value::NumberText("0.10"), 0.1},
      {"literal 1e3", Value::NumberText("1e3"), 1000},
      {"literal beyond range", Value::NumberText("1e400"), std::nullopt},
      {"literal underflow", Value::NumberText("1e-400"), 0},
      {"integer", Value::Int(3), 3},
      {"large integer", Value::Int(std::numeric_limits<int64_t>::max()), 9223372036854775807.0},
      {"double", Value::Number(2.5), 2.5},
      {"NaN", Value::Number(std::nan("")), std::nullopt},
      {"infinity", Value::Number(-inf), std::nullopt},
      {"string of digits", Value::String("3"), std::nullopt},
      {"boolean", Value::Bool(true), std::nullopt},
      {"null", Value(), std::nullopt},
      {"array", mustParse("[1]"), std::nullopt},
      {"object", mustParse(R"({"a":1})"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsFloat(c.v), c.want) << c.name;
  }
  std::optional<double> negZero = AsFloat(mustParse("-0"));
  ASSERT_TRUE(negZero);
  EXPECT_TRUE(std::signbit(*negZero));
}

TEST(ValueTest, ReportsParseErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid JSON: EOF"},
      {" \n\t", "invalid JSON: EOF"},
      {"{} {}", "invalid JSON: unexpected trailing value { after the root value"},
      {"[] 7", "invalid JSON: unexpected trailing value 7 after the root value"},
      {"1 \"s\\n\"", "invalid JSON: unexpected trailing value s\n after the root value"},
      {"{} null", "invalid JSON: unexpected trailing value <nil> after the root value"},
      {"{} ]", "invalid JSON: invalid character ']' looking for beginning of value at byte 3"},
      {"[1,]", "invalid JSON: invalid character ']' looking for beginning of value at byte 3"},
      {"{\"a\":", "invalid JSON: unbalanced document"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().Message(), c.error) << c.input;
  }
}

TEST(ValueTest, DeepNestingIsRefusedOrHandledWithoutRecursion) {
  auto deep = Parse(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "invalid JSON: nesting deeper than 10000 levels at byte 10000");

  // The deepest accepted document goes through reading, writing, comparing
  // and destruction.
  std::string text;
  for (size_t i = 0; i < 5000; ++i) text += "{\"k\":[";
  text += "0";
  for (size_t i = 0; i < 5000; ++i) text += "]}";
  Value v = mustParse(text);
  EXPECT_EQ(write(v), text);
  EXPECT_EQ(write(v, {.treeKeys = TreeKeys::kDocumentOrder}), text);
  EXPECT_EQ(v, mustParse(text));
  // Indentation grows with depth, so a shallower one for the indented form.
  std::string shallow;
  for (size_t i = 0; i < 500; ++i) shallow += "[{\"k\":";
  shallow += "0";
  for (size_t i = 0; i < 500; ++i) shallow += "}]";
  Value s = mustParse(shallow);
  EXPECT_EQ(mustParse(write(s, {.layout = Layout::kIndent})), s);
}

TEST(ValueTest, CompactInputWritesBackByteForByte) {
  const char* inputs[] = {
      R"({"z":1,"a":[0.10,1e3,-0,1.5E+300],"m":{"b":null,"a":true},"s":"caf\u00e9 \u003c\n"})",
      R"([[],{},[{}],"",-12,false])",
      R"("just a string")",
      "12.5000",
      R"({"a":1,"a":2})",
  };
  for (const char* input : inputs) {
    // The writer's own escaping ("\u00e9" reads back as the character).
    std::string canonical = write(mustParse(input), {.treeKeys = TreeKeys::kDocumentOrder});
    Value v = mustParse(canonical);
    EXPECT_EQ(write(v, {.treeKeys = TreeKeys::kDocumentOrder}), canonical) << input;
    EXPECT_EQ(v, mustParse(input)) << input;
  }
  EXPECT_EQ(write(mustParse(inputs[0]), {.treeKeys = TreeKeys::kDocumentOrder}),
            "{\"z\":1,\"a\":[0.10,1e3,-0,1.5E+300],\"m\":{\"b\":null,\"a\":true},"
            "\"s\":\"caf\xC3\xA9 \\u003c\\n\"}");
}

TEST(ValueTest, ReadWriteReadGivesTheSameTree) {
  const char* inputs[] = {
      R"( { "b" : [ 1 , { "y" : "\ud83d\ude00" , "x" : [ ] } ] , "a" : 0.10 } )",
      "[\"bad \x80 byte\", \"\\u2028\", \"<&>\", \"\\u0001\"]",
      "{\"\":{\"\":{\"\":[null,true,false,-1.25e-8]}}}",
  };
  for (const char* input : inputs) {
    Value v = mustParse(input);
    for (Layout layout : {Layout::kCompact, Layout::kIndent}) {
      for (TreeKeys keys : {TreeKeys::kSorted, TreeKeys::kDocumentOrder}) {
        Value again = mustParse(write(v, {.layout = layout, .treeKeys = keys}));
        if (keys == TreeKeys::kDocumentOrder) {
          EXPECT_EQ(again, v) << input;
        } else {
          // Sorted keys reorder members; sorting again changes nothing.
          EXPECT_EQ(write(again), write(v)) << input;
        }
      }
    }
  }
}

TEST(ValueTest, EqualityComparesStructureAndLiterals) {
  EXPECT_EQ(mustParse(R"({"a":[1,{"b":"c"}]})"), mustParse(R"( {"a" : [1, {"b": "c"}]} )"));
  EXPECT_NE(mustParse("[1.0]"), mustParse("[1]"));
  EXPECT_NE(mustParse(R"({"a":1,"b":2})"), mustParse(R"({"b":2,"a":1})"));
  EXPECT_NE(mustParse("[[1],2]"), mustParse("[[1,2]]"));
  EXPECT_NE(mustParse(R"(["a"])"), mustParse(R"(["b"])"));
  EXPECT_EQ(mustParse("null"), Value());
  EXPECT_NE(mustParse("false"), Value());
  EXPECT_EQ(mustParse("true"), Value::Bool(true));
  EXPECT_EQ(mustParse(R"("x")"), Value::String("x"));
}

TEST(ValueTest, SameTellsOneNodeFromEqualContents) {
  Value v = mustParse(R"({"a":[1],"b":[1]})");
  Value copy = v;
  EXPECT_TRUE(copy.Same(v));
  EXPECT_TRUE(v.Find("a")->Same(*v.Find("a")));
  EXPECT_EQ(*v.Find("a"), *v.Find("b"));
  EXPECT_FALSE(v.Find("a")->Same(*v.Find("b")));
  EXPECT_FALSE(v.Same(mustParse(R"({"a":[1],"b":[1]})")));
  EXPECT_TRUE(Value().Same(Value::Null()));
}

TEST(ValueTest, FindTakesTheLastOfRepeatedKeys) {
  Value v = mustParse(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(v.Size(), 3u);
  EXPECT_EQ(v.Find("a")->NumberText(), "3");
}

TEST(ValueTest, SubtreesKeepTheirTreeAlive) {
  Value inner;
  {
    Value v = mustParse(R"({"a":{"b":["kept"]}})");
    inner = *v.Find("a");
  }
  EXPECT_EQ(inner.Find("b")->operator[](0).String(), "kept");
  EXPECT_EQ(write(inner), R"({"b":["kept"]})");
}

TEST(ValueTest, ParseViewBorrowsTheInput) {
  std::string input = R"({"key":"text","n":1.5})";
  auto v = ParseView(input);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("key")->String().data(), input.data() + 8);
  EXPECT_EQ(v->Find("n")->NumberText().data(), input.data() + 18);

  // The tree of a document of ordinary records costs less than three times
  // its text, large or small.
  for (int records : {40, 40000}) {
    std::string doc = "[";
    for (int i = 0; i < records; ++i) {
      if (i > 0) doc += ',';
      doc += R"({"id":)" + std::to_string(i) +
             R"(,"name":"item \"x\" of the list","price":12.5,"ok":true,"note":null,)"
             R"("region":"north","tags":["red","blue"]})";
    }
    doc += "]";
    auto tree = ParseView(doc);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->Size(), static_cast<size_t>(records));
    EXPECT_LT(tree->TreeBytes(), 3 * doc.size()) << records;
  }
}

TEST(ValueTest, BuilderMakesTrees) {
  ValueBuilder b;
  b.BeginObject();
  b.Key("mark");
  b.String("bar");
  b.Key("width");
  b.Int(-400);
  b.Key("ratio");
  b.Number(0.25);
  b.Key("exact");
  b.NumberText("1.50");
  b.Key("list");
  b.BeginArray();
  b.Bool(false);
  b.Null();
  b.Append(mustParse(R"({"x":[1,{}]})"));
  b.Append(Value());
  b.EndArray();
  b.Key("empty");
  b.BeginObject();
  b.EndObject();
  b.EndObject();
  Value v = std::move(b).Finish();
  EXPECT_EQ(write(v, {.treeKeys = TreeKeys::kDocumentOrder}),
            R"({"mark":"bar","width":-400,"ratio":0.25,"exact":1.50,)"
            R"("list":[false,null,{"x":[1,{}]},null],"empty":{}})");
  EXPECT_EQ(v.Find("list")->Size(), 4u);
  EXPECT_EQ(AsFloat(*v.Find("width")), -400);
  EXPECT_EQ(v.Find("exact")->NumberText(), "1.50");
  EXPECT_EQ(v.Find("ratio")->NumberText(), "");
}

TEST(ValueTest, BuilderMisuseGivesNull) {
#ifdef NDEBUG
  auto misuse = [](auto steps) {
    ValueBuilder b;
    steps(b);
    return std::move(b).Finish();
  };
  EXPECT_TRUE(misuse([](ValueBuilder& b) {
                b.BeginArray();
                b.Key("k");
                b.EndArray();
              }).IsNull());
  EXPECT_TRUE(misuse([](ValueBuilder& b) {
                b.BeginObject();
                b.Int(1);
                b.EndObject();
              }).IsNull());
  EXPECT_TRUE(misuse([](ValueBuilder& b) {
                b.Int(1);
                b.Int(2);
              }).IsNull());
#endif
  ValueBuilder open;
  open.BeginArray();
  EXPECT_TRUE(std::move(open).Finish().IsNull());
  EXPECT_TRUE(ValueBuilder().Finish().IsNull());
}

}  // namespace
}  // namespace orvinta::jsonx
