#include "plan/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "jsonx/jsonx.h"
#include "schema_reference.h"
#include "schema_specs.h"

namespace orvinta::plan {
namespace {

constexpr std::string_view kVegaLiteID = "https://vega.github.io/schema/vega-lite/v6.json";

jsonx::Value parse(std::string_view text) {
  auto v = jsonx::Parse(std::string(text));
  EXPECT_TRUE(v) << text << ": " << v.error().Message();
  return v ? *v : jsonx::Value();
}

const CompiledSchema& vegaLite() {
  static const CompiledSchema s = [] {
    SchemaCompiler c;
    auto doc = jsonx::ParseView(assets::VegaLiteSchema());
    EXPECT_TRUE(doc);
    EXPECT_TRUE(c.AddResource(kVegaLiteID, *doc));
    auto compiled = c.Compile(kVegaLiteID);
    EXPECT_TRUE(compiled) << compiled.error().Message();
    return *compiled;
  }();
  return s;
}

const testing::ReferenceSchema& reference() {
  static const testing::ReferenceSchema r = [] {
    std::string error;
    auto doc = jsonx::ParseView(assets::VegaLiteSchema());
    auto s = testing::ReferenceSchema::Compile(*doc, &error);
    EXPECT_TRUE(s) << error;
    return std::move(*s);
  }();
  return r;
}

base::Expected<CompiledSchema> compileText(std::string_view schema) {
  SchemaCompiler c;
  ORVINTA_RETURN_IF_ERROR(c.AddResource("urn:test", parse(schema)));
  return c.Compile("urn:test");
}

std::string verdictText(const CompiledSchema& s, std::string_view value) {
  SchemaVerdict v = s.Validate(parse(value));
  EXPECT_EQ(v.Ok(), s.Valid(parse(value))) << value;
  return v.Ok() ? "ok" : v.Text("spec");
}

TEST(SchemaTest, AcceptsTheCommonChartForms) {
  for (const testing::NamedSpec& c : testing::SchemaValidSpecs()) {
    jsonx::Value spec = parse(testing::WithEmptyData(c.spec));
    SchemaVerdict v = vegaLite().Validate(spec);
    EXPECT_TRUE(v.Ok()) << c.name << ": " << v.Text("spec");
    EXPECT_EQ(reference().Valid(spec), std::optional<bool>(true)) << c.name;
  }
}

TEST(SchemaTest, RefusesWithAShortStableMessageAtTheMostSpecificPlace) {
  struct Case {
    std::string_view spec;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"mark":"bogus","encoding":{"x":{"field":"a","type":"nominal"}}})",
       R"(mark: "bogus" is not one of "boxplot", "errorbar", "errorband", "arc", "area", "bar", "image", "line", "point", "rect", "rule", "text", "tick", "trail", "circle", "square", "geoshape", nor a value of type object)"},
      {R"({"mark":"bar","encoding":{"x":{"field":"a","type":"nominall"}}})",
       R"(encoding.x.type: "nominall" is not one of "quantitative", "ordinal", "temporal", "nominal")"},
      {R"({"mark":"bar","encodng":{"x":{"field":"a","type":"nominal"}}})",
       R"(spec: member "encodng" is not allowed (did you mean "encoding"?))"},
      {R"({"mark":"bar","encoding":{"x":{"feild":"a","type":"nominal"}}})",
       R"(encoding.x: member "feild" is not allowed (did you mean "field"?))"},
      {R"({"mark":"bar","encoding":{"colour":{"field":"a","type":"nominal"}}})",
       R"(encoding: member "colour" is not allowed (did you mean "color"?))"},
      {R"({"mark":"bar","encoding":{"x":{"field":"a","type":"nominal","zzzzzz":1}}})",
       R"(encoding.x: member "zzzzzz" is not allowed)"},
      {R"({"mark":"bar","encoding":{"x":{"field":3,"type":"nominal"}}})",
       R"(encoding.x.field: expected string or object, got number)"},
      {R"({"mark":{"type":"bar","opacity":2},"encoding":{"x":{"field":"a","type":"nominal"}}})",
       R"(mark.opacity: 2 is above the maximum 1)"},
      {R"({"mark":"bar","encoding":{"x":{"field":"a","type":"quantitative","scale":{"zero":"no"}}}})",
       R"(encoding.x.scale.zero: expected boolean or object, got string)"},
      {R"({"mark":"bar","width":"wide","encoding":{"x":{"field":"a","type":"nominal"}}})",
       R"(width: must be "container" or a value of type number or object, got "wide")"},
      {R"({"mark":"bar","encoding":{"x":{"field":"a","type":"temporal","timeUnit":"fortnight"}}})",
       R"(encoding.x.timeUnit: "fortnight" is not one of "year", "quarter", "month", "week", "day", "dayofyear", "date", "hours", "minutes", "seconds", "milliseconds", "utcyear", "utcquarter", "utcmonth", "utcweek", "utcday", "utcdayofyear", "utcdate", "utchours", "utcminutes", "utcseconds", "utcmilliseconds", "yearquarter", "yearquartermonth" (+84 more), nor a value of type object)"},
      {R"({"mark":"bar","encoding":{"tooltip":[{"field":"a","typo":"nominal"}]}})",
       R"(encoding.tooltip[0]: member "typo" is not allowed (did you mean "type"?))"},
      {R"({"mark":"bar","encoding":{"x":{"field":"a","type":"nominal"}},"title":5})",
       R"(title: expected string, array or object, got number)"},
      {R"({"mark":"bar","encoding":{"x":{"field":"a","type":"nominal"}},"layer":[]})",
       R"(spec: member "layer" is not allowed)"},
  };
  for (const Case& c : cases) {
    std::string spec = testing::WithEmptyData(c.spec);
    EXPECT_EQ(verdictText(vegaLite(), spec), c.want) << c.spec;
    EXPECT_EQ(reference().Valid(parse(spec)), std::optional<bool>(false)) << c.spec;
  }
}

// Every single-point change of the sample specs (a value replaced by another
// kind, a member dropped or renamed) gets the same verdict as valijson's.
TEST(SchemaTest, AgreesWithTheReferenceValidatorOnEveryMutation) {
  const std::vector<std::string> replacements = {"null", "7",  "0.5", "-1",  "\"zzz\"",
                                                 "true", "{}", "[]",  "\"\""};
  size_t checked = 0, invalid = 0;
  auto check = [&](const jsonx::Value& v, const std::string& what) {
    const bool ours = vegaLite().Valid(v);
    const std::optional<bool> theirs = reference().Valid(v);
    ASSERT_TRUE(theirs.has_value()) << what;
    ASSERT_EQ(ours, *theirs) << what;
    SchemaVerdict verdict = vegaLite().Validate(v);
    ASSERT_EQ(verdict.Ok(), ours) << what;
    if (!ours) {
      ++invalid;
      ASSERT_NE(verdict.Faults[0].Message, "no value is allowed here") << what;
    }
    ++checked;
  };
  for (const testing::NamedSpec& c : testing::SchemaValidSpecs()) {
    jsonx::Value spec = parse(testing::WithEmptyData(c.spec));
    const size_t n = testing::CountNodes(spec);
    for (size_t at = 1; at < n; ++at) {
      for (const std::string& r : replacements) {
        check(testing::Replace(spec, at, parse(r)),
              std::string(c.name) + " node " + std::to_string(at) + " := " + r);
      }
      check(testing::Drop(spec, at), std::string(c.name) + " drop node " + std::to_string(at));
      check(testing::Rename(spec, at), std::string(c.name) + " rename node " + std::to_string(at));
    }
  }
  EXPECT_GT(checked, 2500u);
  EXPECT_GT(invalid, checked / 3);
}

TEST(SchemaTest, VerdictsDoNotDependOnPreviousCalls) {
  const std::string spec = testing::WithEmptyData(
      R"({"mark":"bar","encoding":{"x":{"field":"a","type":"nominall"},"y":{"feild":"b"}}})");
  const std::string first = verdictText(vegaLite(), spec);
  EXPECT_EQ(verdictText(vegaLite(), testing::WithEmptyData(R"({"mark":"bar"})")), "ok");
  EXPECT_EQ(verdictText(vegaLite(), spec), first);
}

TEST(SchemaTest, KeywordsOnSmallSchemas) {
  struct Case {
    std::string_view schema;
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"type":"integer"})", "3", "ok"},
      {R"({"type":"integer"})", "3.0", "ok"},
      {R"({"type":"integer"})", "3.5", "spec: expected integer, got number"},
      {R"({"type":["string","null"]})", "null", "ok"},
      {R"({"type":["string","null"]})", "[]", "spec: expected null or string, got array"},
      {R"({"minLength":2,"maxLength":3})", R"("жжж")", "ok"},
      {R"({"minLength":2})", R"("ж")", "spec: text of 1 character is too short (at least 2)"},
      {R"({"maxLength":2})", R"("abc")", "spec: text of 3 characters is too long (at most 2)"},
      {R"({"minimum":0,"maximum":1})", "1", "ok"},
      {R"({"minimum":0})", "-0.5", "spec: -0.5 is below the minimum 0"},
      {R"({"minItems":1})", "[]", "spec: array of 0 elements is too short (at least 1)"},
      {R"({"maxItems":1})", "[1,2]", "spec: array of 2 elements is too long (at most 1)"},
      {R"({"minProperties":1})", "{}", "spec: object of 0 members has too few (at least 1)"},
      {R"({"required":["a","b"]})", R"({"b":1})", R"(spec: missing required member "a")"},
      {R"({"enum":[1,"x",[1,{"a":null}]]})", "1.0", "ok"},
      {R"({"enum":[1,"x",[1,{"a":null}]]})", R"([1,{"a":null}])", "ok"},
      {R"({"enum":[1,"x",[1,{"a":null}]]})", R"([1,{"a":0}])",
       R"(spec: an array is not one of 1, "x", [1,{"a":null}])"},
      {R"({"const":"a"})", R"("b")", R"(spec: must be "a", got "b")"},
      {R"({"items":{"type":"number"}})", R"([1,"2",3,"4"])",
       "spec[1]: expected number, got string; spec[3]: expected number, got string"},
      {R"({"properties":{"a b":{"type":"number"}}})", R"({"a b":"x"})",
       R"(spec["a b"]: expected number, got string)"},
      {R"({"additionalProperties":{"type":"number"}})", R"({"x":{"y":1}})",
       "x: expected number, got object"},
      {"false", "1", "spec: no value is allowed here"},
      {"true", R"({"anything":[1,2]})", "ok"},
      {R"({"properties":{"a":false}})", R"({"a":1})", "a: no value is allowed here"},
      {R"({"format":"date","type":"string"})", R"("not a date")", "ok"},
      {R"({"anyOf":[{"type":"string"},{"type":"number"}]})", "true",
       "spec: expected number or string, got boolean"},
      {R"({"items":{"type":"null"}})", "[1,2,3,4,5]",
       "spec[0]: expected null, got number; spec[1]: expected null, got number; spec[2]: expected "
       "null, got number; and 2 more"},
      {R"({"definitions":{"n":{"type":"number"}},"properties":{"a":{"$ref":"#/definitions/n"}}})",
       R"({"a":"x"})", "a: expected number, got string"},
      {R"({"definitions":{"a~b/c<d>":{"type":"number"}},"$ref":"#/definitions/a~0b~1c%3Cd>"})",
       R"("x")", "spec: expected number, got string"},
      {R"({"$ref":"urn:test#/definitions/n","definitions":{"n":{"type":"number"}}})", R"("x")",
       "spec: expected number, got string"},
  };
  for (const Case& c : cases) {
    auto s = compileText(c.schema);
    ASSERT_TRUE(s) << c.schema << ": " << s.error().Message();
    EXPECT_EQ(verdictText(*s, c.value), c.want) << c.schema << " " << c.value;
  }
}

TEST(SchemaTest, RefusesSchemasItCannotJudgeFully) {
  struct Case {
    std::string_view schema;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"definitions":{"a":{"oneOf":[true]}},"$ref":"#/definitions/a"})",
       R"(plan: compiling schema "urn:test": unsupported keyword "oneOf" at #/definitions/a/oneOf)"},
      {R"({"properties":{"a":{"pattern":"x"}}})",
       R"(plan: compiling schema "urn:test": unsupported keyword "pattern" at #/properties/a/pattern)"},
      {R"({"$ref":"#/definitions/missing"})",
       R"(plan: compiling schema "urn:test": unresolvable reference "#/definitions/missing" at #)"},
      {R"({"$ref":"other.json#/a"})",
       R"(plan: compiling schema "urn:test": unresolvable reference "other.json#/a" at #)"},
      {R"({"definitions":{"a":{"anyOf":[{"$ref":"#/definitions/b"}]},"b":{"$ref":"#/definitions/a"}},"$ref":"#/definitions/a"})",
       R"(plan: compiling schema "urn:test": a reference cycle that consumes no value at #/definitions/a)"},
      {R"({"items":[{"type":"number"}]})",
       R"(plan: compiling schema "urn:test": "items" as a list of schemas is not supported at #)"},
      {R"({"type":"float"})",
       R"(plan: compiling schema "urn:test": "type" names an unknown type at #)"},
      {R"({"anyOf":[1]})",
       R"(plan: compiling schema "urn:test": a schema must be an object or a boolean at #/anyOf/0)"},
  };
  for (const Case& c : cases) {
    auto s = compileText(c.schema);
    ASSERT_FALSE(s) << c.schema;
    EXPECT_EQ(s.error().Message(), c.want);
  }
  SchemaCompiler c;
  EXPECT_FALSE(c.AddResource("urn:x#frag", parse("{}")));
  EXPECT_FALSE(c.AddResource("urn:x", parse("[]")));
  ASSERT_TRUE(c.AddResource("urn:x", parse("{}")));
  EXPECT_FALSE(c.AddResource("urn:x", parse("{}")));
  EXPECT_EQ(c.Compile("urn:y").error().Message(), R"(plan: schema "urn:y" was not added)");
  EXPECT_TRUE(c.Compile("urn:x#"));
}

TEST(SchemaTest, BoundsNestingAndWork) {
  // Nesting beyond the bound is refused before any recursion.
  auto nestedArrays = [](size_t levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
  };
  auto any = compileText("true");
  ASSERT_TRUE(any);
  const std::string deep = nestedArrays(kMaxSchemaValueDepth + 1);
  EXPECT_FALSE(any->Valid(parse(deep)));
  std::string want = "spec";
  for (size_t i = 0; i < kMaxSchemaValueDepth; ++i) want += "[0]";
  EXPECT_EQ(verdictText(*any, deep), want + ": nesting deeper than 64 levels is not supported");
  EXPECT_EQ(verdictText(*any, nestedArrays(kMaxSchemaValueDepth)), "ok");

  // Two alternatives that both descend double the work per level; the step
  // bound ends it with a verdict instead of a hang.
  auto both = compileText(
      R"({"anyOf":[{"type":"array","items":{"$ref":"#"}},{"type":"array","items":{"$ref":"#"}}]})");
  ASSERT_TRUE(both);
  std::string nested;
  for (int i = 0; i < 40; ++i) nested += "[";
  nested += "1";
  for (int i = 0; i < 40; ++i) nested += "]";
  EXPECT_EQ(verdictText(*both, nested),
            "spec: too complex to validate (more than 1000000 schema steps)");
}

}  // namespace
}  // namespace orvinta::plan
