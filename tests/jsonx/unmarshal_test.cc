#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jsonx/jsonx.h"

namespace orvinta::jsonx {
namespace {

// A page plan in miniature.
struct Statement {
  std::string Text;
  std::vector<std::string> Results;
};
constexpr auto JSONFields(Tag<Statement>) {
  return Fields(Field("text", &Statement::Text), Field("results", &Statement::Results));
}

struct Section {
  std::string Heading;
  std::string Text;
  std::string Dataset;
  Value Chart;
  std::vector<Statement> Statements;
  std::string RunTimeOnly;  // not declared
};
constexpr auto JSONFields(Tag<Section>) {
  return Fields(Field("heading", &Section::Heading), Field("text", &Section::Text),
                Field("dataset", &Section::Dataset, kOmitEmpty), Field("chart", &Section::Chart),
                Field("statements", &Section::Statements));
}

struct Page {
  std::string Title;
  std::optional<std::string> Overview;
  std::vector<Section> Sections;
  std::map<std::string, Section> Named;
  std::map<std::string, int64_t> Counts;
  Value Extra;
};
constexpr auto JSONFields(Tag<Page>) {
  return Fields(Field("title", &Page::Title), Field("overview", &Page::Overview, kOmitEmpty),
                Field("sections", &Page::Sections), Field("named", &Page::Named, kOmitEmpty),
                Field("counts", &Page::Counts, kOmitEmpty),
                Field("extra", &Page::Extra, kOmitEmpty));
}

template <class T>
std::string unmarshalErrorOf(std::string_view input) {
  T v;
  auto ok = Unmarshal(input, v);
  return ok ? "ok" : ok.error().Message();
}

std::string unmarshalError(std::string_view input) {
  Page p;
  auto ok = Unmarshal(input, p);
  return ok ? "ok" : ok.error().Message();
}

TEST(UnmarshalTest, ReportsEachFailureWithItsMessage) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"duplicate at root", R"({"title":"a","title":"b"})",
       R"(invalid JSON: duplicate key "title" at $.title)"},
      {"duplicate in a list element", R"({"sections":[{},{"heading":"a","heading":"b"}]})",
       R"(invalid JSON: duplicate key "heading" at $.sections[1].heading)"},
      {"duplicate in a free-form member", R"({"extra":{"a":[{"k":1,"k":2}]}})",
       R"(invalid JSON: duplicate key "k" at $.extra.a[0].k)"},
      {"duplicate in a map member", R"({"counts":{"x":1,"x":2}})",
       R"(invalid JSON: duplicate key "x" at $.counts.x)"},
      {"duplicate after decoding escapes", R"({"title":"a","t\u0069tle":"b"})",
       R"(invalid JSON: duplicate key "title" at $.title)"},
      {"duplicate key with quotes", R"({"a\"b":1,"a\"b":2})",
       R"(invalid JSON: duplicate key "a\"b" at $.a"b)"},
      {"duplicate in a second value", R"({} {"a":1,"a":2})",
       R"(invalid JSON: duplicate key "a" at $.a)"},
      {"unbalanced", R"({"title":"a")", "invalid JSON: unbalanced document"},
      {"unbalanced list", R"({"sections":[)", "invalid JSON: unbalanced document"},
      {"empty", "", "invalid JSON: EOF"},
      {"blank", " \n\t ", "invalid JSON: EOF"},
      {"syntax", R"({"title" "a"})",
       "invalid JSON: invalid character '\"' after object key at byte 9"},
      {"unknown root key", R"({"title":"a","bogus":1})",
       R"(invalid JSON: json: unknown field "bogus" at $.bogus (allowed keys here: title, overview, sections, named, counts, extra))"},
      {"unknown key in the second section",
       R"({"sections":[{"heading":"a"},{"heading":"b","charts":[]}]})",
       R"(invalid JSON: json: unknown field "charts" at $.sections[1].charts (allowed keys here: heading, text, dataset, chart, statements))"},
      {"undeclared member is unknown", R"({"sections":[{"RunTimeOnly":"x"}]})",
       R"(invalid JSON: json: unknown field "RunTimeOnly" at $.sections[0].RunTimeOnly (allowed keys here: heading, text, dataset, chart, statements))"},
      {"unknown key deep", R"({"sections":[{"statements":[{},{},{"text":"","result":[]}]}]})",
       R"(invalid JSON: json: unknown field "result" at $.sections[0].statements[2].result (allowed keys here: text, results))"},
      {"unknown key quoted", R"({"a\nb":1})",
       "invalid JSON: json: unknown field \"a\\nb\" at $.a\nb (allowed keys here: title, overview, "
       "sections, named, counts, extra)"},
      {"unknown key in a record held by a map",
       R"({"named":{"first":{"heading":"h","bogus":1}},"sections":[{"bogus":2}]})",
       R"(invalid JSON: json: unknown field "bogus" at $.named.first.bogus (allowed keys here: heading, text, dataset, chart, statements))"},
      {"trailing object", "{} {}",
       "invalid JSON: unexpected trailing value { after the root value"},
      {"trailing array", "{}[1]", "invalid JSON: unexpected trailing value [ after the root value"},
      {"trailing number", "{} 7", "invalid JSON: unexpected trailing value 7 after the root value"},
      {"trailing literal number", "{} -0.50",
       "invalid JSON: unexpected trailing value -0.50 after the root value"},
      {"trailing string", R"({} "x\ty")",
       "invalid JSON: unexpected trailing value x\ty after the root value"},
      {"trailing true", "{} true",
       "invalid JSON: unexpected trailing value true after the root value"},
      {"trailing null", "{} null",
       "invalid JSON: unexpected trailing value <nil> after the root value"},
      {"trailing after null root", "null {}",
       "invalid JSON: unexpected trailing value { after the root value"},
      // Precedence: the whole-input scan comes first, then the decode of the
      // root, then the trailing check.
      {"syntax in trailing value beats unknown key", R"({"bogus":1} [1,])",
       "invalid JSON: invalid character ']' looking for beginning of value at byte 15"},
      {"duplicate in trailing value beats unknown key", R"({"bogus":1} {"a":1,"a":2})",
       R"(invalid JSON: duplicate key "a" at $.a)"},
      {"unbalanced trailing value beats unknown key", R"({"bogus":1} {)",
       "invalid JSON: unbalanced document"},
      {"unknown key beats trailing value", R"({"bogus":1} {})",
       R"(invalid JSON: json: unknown field "bogus" at $.bogus (allowed keys here: title, overview, sections, named, counts, extra))"},
      {"duplicate late beats unknown early", R"({"bogus":1,"sections":[{"text":"","text":""}]})",
       R"(invalid JSON: duplicate key "text" at $.sections[0].text)"},
      {"first decode error in document order: type", R"({"title":5,"bogus":1})",
       "invalid JSON: json: cannot unmarshal number 5 into field Page.title of type string at "
       "$.title"},
      {"first decode error in document order: unknown", R"({"bogus":1,"title":5})",
       R"(invalid JSON: json: unknown field "bogus" at $.bogus (allowed keys here: title, overview, sections, named, counts, extra))"},
      {"type error beats trailing value", R"({"title":[]} 1)",
       "invalid JSON: json: cannot unmarshal array into field Page.title of type string at "
       "$.title"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unmarshalError(c.input), c.error) << c.name;
  }
}

TEST(UnmarshalTest, ReportsKindMismatches) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "invalid JSON: json: cannot unmarshal array into value of type Page at $"},
      {"\"page\"", "invalid JSON: json: cannot unmarshal string into value of type Page at $"},
      {R"({"sections":{}})",
       "invalid JSON: json: cannot unmarshal object into field Page.sections of type array at "
       "$.sections"},
      {R"({"sections":[{"heading":true}]})",
       "invalid JSON: json: cannot unmarshal boolean into field Section.heading of type string at "
       "$.sections[0].heading"},
      {R"({"sections":[{"statements":[{"results":["a",7]}]}]})",
       "invalid JSON: json: cannot unmarshal number 7 into array element of type string at "
       "$.sections[0].statements[0].results[1]"},
      {R"({"counts":{"a":"1"}})",
       "invalid JSON: json: cannot unmarshal string into map value of type integer at $.counts.a"},
      {R"({"counts":{"a":1.5}})",
       "invalid JSON: json: cannot unmarshal number 1.5 into map value of type integer at "
       "$.counts.a"},
      {R"({"counts":{"a":1e3}})",
       "invalid JSON: json: cannot unmarshal number 1e3 into map value of type integer at "
       "$.counts.a"},
      {R"({"counts":{"a":9223372036854775808}})",
       "invalid JSON: json: cannot unmarshal number 9223372036854775808 into map value of type "
       "integer at $.counts.a: out of range"},
      {R"({"overview":{}})",
       "invalid JSON: json: cannot unmarshal object into field Page.overview of type string at "
       "$.overview"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unmarshalError(c.input), c.error) << c.input;
  }
}

TEST(UnmarshalTest, FillsARecord) {
  Page p;
  auto ok = Unmarshal(R"({
    "title": "Sales \u0026 more",
    "sections": [
      {"heading": "One", "text": "t", "chart": {"mark": "bar", "x": 0.10, "y": [1e3, -0]},
       "statements": [{"text": "s", "results": ["r1", "r2"]}]},
      {"heading": "Two", "chart": null}
    ],
    "counts": {"b": 2, "a": -9223372036854775808},
    "named": {"n": {"heading": "N"}},
    "extra": 1.50
  })",
                      p);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(p.Title, "Sales & more");
  EXPECT_FALSE(p.Overview);
  ASSERT_EQ(p.Sections.size(), 2u);
  const Section& s = p.Sections[0];
  EXPECT_EQ(s.Heading, "One");
  EXPECT_EQ(s.Chart.Find("mark")->String(), "bar");
  EXPECT_EQ(s.Chart.Find("x")->NumberText(), "0.10");
  EXPECT_EQ(AsFloat(*s.Chart.Find("x")), 0.1);
  EXPECT_EQ(s.Chart.Find("y")->operator[](0).NumberText(), "1e3");
  EXPECT_EQ(s.Chart.Find("y")->operator[](1).NumberText(), "-0");
  ASSERT_EQ(s.Statements.size(), 1u);
  EXPECT_EQ(s.Statements[0].Results, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(p.Sections[1].Chart.IsNull());
  EXPECT_EQ(p.Counts, (std::map<std::string, int64_t>{{"a", INT64_MIN}, {"b", 2}}));
  EXPECT_EQ(p.Named["n"].Heading, "N");
  EXPECT_EQ(p.Extra.NumberText(), "1.50");
}

struct CaseKeys {
  int64_t Lower = 0;
  int64_t Upper = 0;
  std::string Title;
  std::string Dz;
  static constexpr auto JSONFields() {
    return Fields(Field("a", &CaseKeys::Lower), Field("A", &CaseKeys::Upper),
                  Field("title", &CaseKeys::Title), Field("\xC7\x86", &CaseKeys::Dz));
  }
};

TEST(UnmarshalTest, KeysMatchExactlyFirstThenWithoutCase) {
  struct Case {
    const char* input;
    int64_t lower, upper;
    std::string title, dz;
  };
  const Case cases[] = {
      {R"({"a":1})", 1, 0, "", ""},
      {R"({"A":2})", 0, 2, "", ""},
      {R"({"Title":"x"})", 0, 0, "x", ""},
      {R"({"TITLE":"x","title":"y"})", 0, 0, "y", ""},  // both fill it, the later wins
      {R"({"title":"y","TiTlE":"x"})", 0, 0, "x", ""},
      {"{\"\xC7\x84\":\"d\"}", 0, 0, "", "d"},  // U+01C4 folds to U+01C6
  };
  for (const Case& c : cases) {
    CaseKeys k;
    auto ok = Unmarshal(c.input, k);
    ASSERT_TRUE(ok) << c.input << ": " << ok.error().Message();
    EXPECT_EQ(k.Lower, c.lower) << c.input;
    EXPECT_EQ(k.Upper, c.upper) << c.input;
    EXPECT_EQ(k.Title, c.title) << c.input;
    EXPECT_EQ(k.Dz, c.dz) << c.input;
  }
}

TEST(UnmarshalTest, NullLeavesTheTargetAsItIs) {
  Page p;
  p.Title = "kept";
  p.Overview = "set";
  p.Sections.resize(2);
  p.Extra = Value::Int(1);
  ASSERT_TRUE(Unmarshal("null", p));
  EXPECT_EQ(p.Title, "kept");
  EXPECT_EQ(p.Sections.size(), 2u);

  ASSERT_TRUE(Unmarshal(R"({"title":null,"sections":null,"overview":null,"extra":null})", p));
  EXPECT_EQ(p.Title, "kept");
  EXPECT_EQ(p.Sections.size(), 2u);
  EXPECT_FALSE(p.Overview);  // an optional is absent after null
  EXPECT_TRUE(p.Extra.IsNull());

  // Lists start over; records and maps keep what the document leaves out.
  ASSERT_TRUE(Unmarshal(R"({"sections":[{"text":"t"}],"counts":{"a":1}})", p));
  ASSERT_TRUE(Unmarshal(R"({"counts":{"b":2}})", p));
  EXPECT_EQ(p.Sections.size(), 1u);
  EXPECT_EQ(p.Counts.size(), 2u);
}

// Numbers, optional members, raw members, embedded records.
struct Base {
  std::string ID;
  int32_t Version = 0;
};
constexpr auto JSONFields(Tag<Base>) {
  return Fields(Field("id", &Base::ID), Field("version", &Base::Version, kOmitEmpty));
}

struct Inner {
  bool Flag = false;
};
constexpr auto JSONFields(Tag<Inner>) { return Fields(Field("flag", &Inner::Flag)); }

struct Mixed : Base {
  double Ratio = 0;
  uint8_t Small = 0;
  std::optional<int64_t> Count;
  RawJSON Raw;
  Inner In;
  std::unordered_map<std::string, std::vector<double>> Series;
  std::string Name;  // shadows nothing: "name" is unique
};
constexpr auto JSONFields(Tag<Mixed>) {
  return Fields(EmbedBase<Base>(), Field("ratio", &Mixed::Ratio, kOmitEmpty),
                Field("small", &Mixed::Small, kOmitEmpty), Field("count", &Mixed::Count),
                Field("raw", &Mixed::Raw, kOmitEmpty), Embed(&Mixed::In),
                Field("series", &Mixed::Series, kOmitEmpty),
                Field("name", &Mixed::Name, kOmitEmpty));
}

TEST(UnmarshalTest, ParsesNumericMembers) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {R"({"ratio":0.10,"small":255,"version":-2147483648,"count":0})", nullptr},
      {R"({"ratio":1e-400})", nullptr},
      {R"({"small":-0})",
       "invalid JSON: json: cannot unmarshal number -0 into field Mixed.small of "
       "type integer at $.small: out of range"},
      {R"({"small":256})",
       "invalid JSON: json: cannot unmarshal number 256 into field Mixed.small "
       "of type integer at $.small: out of range"},
      {R"({"version":2147483648})",
       "invalid JSON: json: cannot unmarshal number 2147483648 into "
       "field Mixed.version of type integer at $.version: out of "
       "range"},
      {R"({"ratio":1e400})",
       "invalid JSON: json: cannot unmarshal number 1e400 into field "
       "Mixed.ratio of type number at $.ratio: out of range"},
      {R"({"count":1.0})",
       "invalid JSON: json: cannot unmarshal number 1.0 into field Mixed.count "
       "of type integer at $.count"},
      {R"({"ratio":"1"})",
       "invalid JSON: json: cannot unmarshal string into field Mixed.ratio of "
       "type number at $.ratio"},
      {R"({"series":{"s":[1,null,"x"]}})",
       "invalid JSON: json: cannot unmarshal string into array element of type number at "
       "$.series.s[2]"},
  };
  for (const Case& c : cases) {
    Mixed m;
    auto ok = Unmarshal(c.input, m);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.input << ": " << ok.error().Message();
    } else {
      ASSERT_FALSE(ok) << c.input;
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
  Mixed m;
  ASSERT_TRUE(Unmarshal(R"({"ratio":0.10,"small":255,"version":-7,"count":0,"id":"x"})", m));
  EXPECT_EQ(m.Ratio, 0.1);
  EXPECT_EQ(m.Small, 255);
  EXPECT_EQ(m.Version, -7);
  EXPECT_EQ(m.Count, 0);  // present: a value, not "not set"
  EXPECT_EQ(m.ID, "x");
}

TEST(UnmarshalTest, FlattensEmbeddedRecordsAndKeepsRawText) {
  Mixed m;
  auto ok = Unmarshal(R"({"id":"a","flag":true,"raw": { "k" : [1, 2.50] } ,"name":"n"})", m);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(m.ID, "a");
  EXPECT_TRUE(m.In.Flag);
  EXPECT_EQ(m.Raw.text, R"({ "k" : [1, 2.50] })");
  Mixed n;
  auto bad = Unmarshal(R"({"in":{"flag":true}})", n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message(),
      R"(invalid JSON: json: unknown field "in" at $.in (allowed keys here: id, version, ratio, small, count, raw, flag, series, name))");
}

TEST(UnmarshalTest, DecodesNonRecordRoots) {
  std::vector<std::map<std::string, Value>> rows;
  ASSERT_TRUE(Unmarshal(R"([{"a":1.0},{"b":[true]}])", rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["a"].NumberText(), "1.0");

  Value v;
  ASSERT_TRUE(Unmarshal(R"({"z":1,"a":"\u00e9"})", v));
  EXPECT_EQ(v.Find("a")->String(), "\xC3\xA9");
  EXPECT_EQ(v.Size(), 2u);

  std::vector<Statement> list;
  auto dup = Unmarshal(R"([{"text":"1"},{"text":"2","text":"3"}])", list);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), R"(invalid JSON: duplicate key "text" at $[1].text)");
  auto wrongKind = Unmarshal(R"([[],{"text":"2","k":3}])", rows);
  ASSERT_FALSE(wrongKind);
  EXPECT_EQ(wrongKind.error().Message(),
            "invalid JSON: json: cannot unmarshal array into array element of type object at $[0]");

  std::string s;
  ASSERT_TRUE(Unmarshal(R"("text")", s));
  EXPECT_EQ(s, "text");

  std::optional<Page> page;
  ASSERT_TRUE(Unmarshal(R"({"title":"t"})", page));
  EXPECT_EQ(page->Title, "t");
  ASSERT_TRUE(Unmarshal("null", page));
  EXPECT_FALSE(page);
}

TEST(UnmarshalTest, FreeFormValuesOwnTheirTexts) {
  Section s;
  {
    std::string input = R"({"chart":{"title":"plain","n":12.50}})";
    ASSERT_TRUE(Unmarshal(input, s));
    input.assign(input.size(), 'x');
  }
  EXPECT_EQ(s.Chart.Find("title")->String(), "plain");
  EXPECT_EQ(s.Chart.Find("n")->NumberText(), "12.50");
}

// A recursive record.
struct Tree {
  std::vector<Tree> Kids;
};
constexpr auto JSONFields(Tag<Tree>) { return Fields(Field("kids", &Tree::Kids, kOmitEmpty)); }

TEST(UnmarshalTest, DeepDocumentsAreRefusedOrWalkedWithoutRecursion) {
  Value v;
  auto deep = Unmarshal(std::string(100000, '['), v);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "invalid JSON: nesting deeper than 10000 levels at byte 10000");
  auto lenient = UnmarshalLenient(std::string(100000, '['), v);
  ASSERT_FALSE(lenient);
  EXPECT_EQ(lenient.error().Message(),
            "invalid JSON: nesting deeper than 10000 levels at byte 10000");

  std::string text;
  const int levels = 2000;  // each level is an object and an array
  for (int i = 0; i < levels; ++i) text += R"({"kids":[)";
  text += "{}";
  for (int i = 0; i < levels; ++i) text += "]}";
  Tree t;
  auto ok = Unmarshal(text, t);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto back = Marshal(t);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

TEST(UnmarshalLenientTest, IgnoresWhatTheStrictReaderRefuses) {
  Page p;
  auto ok = UnmarshalLenient(
      R"({"TITLE":"a","bogus":{"x":[1,{"y":2}]},"title":"b","sections":[{"heading":"h","more":1}]} trailing garbage [)",
      p);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(p.Title, "b");
  ASSERT_EQ(p.Sections.size(), 1u);
  EXPECT_EQ(p.Sections[0].Heading, "h");

  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid JSON: EOF"},
      {R"({"title":"a",})",
       "invalid JSON: invalid character '}' looking for beginning of object key string at byte 13"},
      {R"({"title":"a")", "invalid JSON: unbalanced document"},
      {R"({"title":1})",
       "invalid JSON: json: cannot unmarshal number 1 into field Page.title of type string at "
       "$.title"},
  };
  for (const Case& c : cases) {
    Page q;
    auto r = UnmarshalLenient(c.input, q);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// A type with its own JSON form: an enumeration written as a text.
enum class Color { kRed, kBlue };
base::Expected<void> JSONDecode(Tag<Color>, const Value& v, Color& out) {
  if (v.String() == "red") {
    out = Color::kRed;
  } else if (v.String() == "blue") {
    out = Color::kBlue;
  } else {
    return base::Unexpected(R"(want "red" or "blue")");
  }
  return {};
}
void JSONEncode(Writer& w, const Color& c) { w.String(c == Color::kRed ? "red" : "blue"); }
bool JSONIsEmpty(const Color& c) { return c == Color::kRed; }

struct Paint {
  Color Main = Color::kRed;
  std::vector<Color> Others;
};
constexpr auto JSONFields(Tag<Paint>) {
  return Fields(Field("main", &Paint::Main, kOmitEmpty), Field("others", &Paint::Others));
}

TEST(UnmarshalTest, UsesCustomConversions) {
  Paint p;
  ASSERT_TRUE(Unmarshal(R"({"main":"blue","others":["red","blue"]})", p));
  EXPECT_EQ(p.Main, Color::kBlue);
  EXPECT_EQ(p.Others, (std::vector<Color>{Color::kRed, Color::kBlue}));
  Paint spoiled;
  auto bad = Unmarshal(R"({"others":["red",{"x":1}]})", spoiled);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid JSON: json: cannot unmarshal object into array element of type Color at "
            R"($.others[1]: want "red" or "blue")");
  EXPECT_EQ(*Marshal(p), R"({"main":"blue","others":["red","blue"]})");
  p.Main = Color::kRed;
  EXPECT_EQ(*Marshal(p), R"({"others":["red","blue"]})");
}

// A type read from the tokens when it is a flat array of numbers; anything
// else is declined, part read, and goes to JSONDecode as a tree.
struct Total {
  double Sum = 0;
  size_t Items = 0;
  bool FromTokens = false;
};
bool JSONDecodeTokens(Tag<Total>, Tokenizer& tz, const Token& first, Total& out) {
  if (first.kind != TokenKind::kBeginArray) return false;
  Total t{.FromTokens = true};
  for (;;) {
    auto tok = tz.Next();
    if (!tok) return false;
    if (tok->kind == TokenKind::kEndArray) break;
    if (tok->kind != TokenKind::kNumber) return false;
    t.Sum += std::stod(std::string(tok->raw));
    ++t.Items;
  }
  out = t;
  return true;
}
base::Expected<void> JSONDecode(Tag<Total>, const Value& v, Total& out) {
  if (!v.IsArray()) return base::Unexpected("want an array");
  out = Total{.Items = v.Size()};
  for (const Value& e : v.Elements()) out.Sum += AsFloat(e).value_or(0);
  return {};
}
void JSONEncode(Writer& w, const Total& t) { w.Double(t.Sum); }

struct Ledger {
  Total Amount;
  std::string After;
};
constexpr auto JSONFields(Tag<Ledger>) {
  return Fields(Field("total", &Ledger::Amount), Field("after", &Ledger::After));
}

TEST(UnmarshalTest, TokenReadersDeclineToTheTree) {
  struct Case {
    std::string input;
    bool fromTokens;
    double sum;
    size_t items;
  } cases[] = {
      {R"({"total":[1,2,3],"after":"x"})", true, 6, 3},
      // Declined at the text, after two tokens: the tree has the whole value.
      {R"({"total":[1,"two",{"a":[4]},3],"after":"x"})", false, 4, 4},
      {R"({"total":[],"after":"x"})", true, 0, 0},
  };
  for (const Case& c : cases) {
    Ledger l;
    auto ok = Unmarshal(c.input, l);
    ASSERT_TRUE(ok) << c.input << ": " << ok.error().Message();
    EXPECT_EQ(l.Amount.FromTokens, c.fromTokens) << c.input;
    EXPECT_EQ(l.Amount.Sum, c.sum) << c.input;
    EXPECT_EQ(l.Amount.Items, c.items) << c.input;
    EXPECT_EQ(l.After, "x") << c.input;
  }
  // Errors are the tree reader's, at their places.
  struct Bad {
    std::string input;
    std::string error;
  } bad[] = {
      {R"({"total":{"a":1},"after":"x"})",
       "invalid JSON: json: cannot unmarshal object into field Ledger.total of type Total at "
       "$.total: want an array"},
      {R"({"total":[1,"a"],"after":1})",
       "invalid JSON: json: cannot unmarshal number 1 into field Ledger.after of type string at "
       "$.after"},
  };
  for (const Bad& b : bad) {
    Ledger l;
    auto got = Unmarshal(b.input, l);
    ASSERT_FALSE(got) << b.input;
    EXPECT_EQ(got.error().Message(), b.error);
  }
  // A syntax error inside the value reads as without a token reader.
  Ledger l;
  auto broken = UnmarshalLenient(R"({"total":[1,}})", l);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            "invalid JSON: invalid character '}' looking for beginning of value at byte 12");
}

TEST(MarshalTest, WritesDeclarationOrderAndOmitsEmptyMembers) {
  Mixed m;
  EXPECT_EQ(*Marshal(m), R"({"id":"","count":null,"flag":false})");
  m.ID = "x<y>";
  m.Version = 3;
  m.Ratio = 1e21;
  m.Small = 7;
  m.Count = 0;
  m.Raw.text = R"( {"b" : [ 1.50 ]} )";
  m.In.Flag = true;
  m.Series = {{"z", {1, 0.5}}, {"a", {}}};
  EXPECT_EQ(*Marshal(m), R"({"id":"x\u003cy\u003e","version":3,"ratio":1e+21,"small":7,"count":0,)"
                         R"("raw":{"b":[1.50]},"flag":true,"series":{"a":[],"z":[1,0.5]}})");
  m.Ratio = std::numeric_limits<double>::quiet_NaN();
  auto bad = Marshal(m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: unsupported value: NaN");
}

TEST(MarshalTest, IndentsAndSortsFreeFormKeys) {
  Page p;
  p.Title = "T";
  p.Sections.resize(1);
  p.Sections[0].Heading = "H";
  auto chart = Parse(R"({"mark":"bar","encoding":{"y":{},"x":{"field":"a\\.b"}}})");
  ASSERT_TRUE(chart);
  p.Sections[0].Chart = *chart;
  auto text = MarshalIndent(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"title\": \"T\",\n"
            "  \"sections\": [\n"
            "    {\n"
            "      \"heading\": \"H\",\n"
            "      \"text\": \"\",\n"
            "      \"chart\": {\n"
            "        \"encoding\": {\n"
            "          \"x\": {\n"
            "            \"field\": \"a\\\\.b\"\n"
            "          },\n"
            "          \"y\": {}\n"
            "        },\n"
            "        \"mark\": \"bar\"\n"
            "      },\n"
            "      \"statements\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(MarshalTest, RoundTripsThroughUnmarshal) {
  const char* input =
      R"({"title":"T \u2028","overview":"o","sections":[{"heading":"h","text":"t","dataset":"d",)"
      R"("chart":{"a":[0.10,-0,1e3],"b":{"c":null}},"statements":[{"text":"s","results":["r"]}]}],)"
      R"("named":{"k":{"heading":"","text":"","chart":null,"statements":[]}},"counts":{"a":1,"b":-2},)"
      R"("extra":[true,false]})";
  Page p;
  ASSERT_TRUE(Unmarshal(input, p));
  auto text = Marshal(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, input);
  Page q;
  ASSERT_TRUE(Unmarshal(*MarshalIndent(p), q));
  EXPECT_EQ(*Marshal(q), input);
}

// A record that holds itself through an owning pointer, as a filter's
// negated branch does.
struct Node {
  std::string Name;
  std::unique_ptr<Node> Next;
};
constexpr auto JSONFields(Tag<Node>) {
  return Fields(Field("name", &Node::Name), Field("next", &Node::Next, kOmitEmpty));
}

TEST(UnmarshalTest, OwningPointersReadAndWriteLikeOptionals) {
  Node n;
  ASSERT_TRUE(Unmarshal(R"({"name":"a","next":{"name":"b","next":null}})", n));
  ASSERT_NE(n.Next, nullptr);
  EXPECT_EQ(n.Next->Name, "b");
  EXPECT_EQ(n.Next->Next, nullptr);
  EXPECT_EQ(*Marshal(n), R"({"name":"a","next":{"name":"b"}})");
  EXPECT_EQ(
      unmarshalErrorOf<Node>(R"({"name":"a","next":{"nam":"b"}})"),
      "invalid JSON: json: unknown field \"nam\" at $.next.nam (allowed keys here: name, next)");

  // Deep chains decode without exhausting the stack; free them iteratively.
  const int depth = 9000;
  std::string deep;
  for (int i = 0; i < depth; ++i) deep += R"({"next":)";
  deep += "null";
  for (int i = 0; i < depth; ++i) deep += "}";
  Node d;
  ASSERT_TRUE(Unmarshal(deep, d));
  auto again = Marshal(d);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with(R"({"name":"","next":{"name":"","next":)"));
  Node e;
  ASSERT_TRUE(Unmarshal(*again, e));
  EXPECT_EQ(*Marshal(e), *again);
  int count = 0;
  for (std::unique_ptr<Node> p = std::move(d.Next); p; p = std::move(p->Next)) ++count;
  EXPECT_EQ(count, depth - 1);
}

}  // namespace
}  // namespace orvinta::jsonx
