#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "fixture.h"
#include "render/internal/vlspec.h"
#include "render/render.h"

namespace orvinta::render {
namespace {

using namespace testing;

const parser::Table& salesTable() {
  static const parser::Table t = MakeTable(
      {{"region", Type::kString},
       {"sales", Type::kNumber},
       {"day", Type::kDate},
       {"a.b", Type::kString}},
      {{T("North"), N(10), T("2024-01-01"), T("x")}, {T("South"), N(20), T("2024-01-02"), T("y")}});
  return t;
}

TEST(EnsureTooltip, NamesTheChartsFields) {
  const parser::Table& t = salesTable();
  const StepCase cases[] = {
      {"x, y with its own title, color repeating x",
       R"({"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},
           "y":{"field":"sales","type":"quantitative","title":"Sales, USD"},
           "color":{"field":"region","type":"nominal"}}})",
       R"({"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},
           "y":{"field":"sales","type":"quantitative","title":"Sales, USD"},
           "color":{"field":"region","type":"nominal"},
           "tooltip":[{"field":"region","title":"region","type":"nominal"},
                      {"field":"sales","title":"Sales, USD","type":"quantitative"}]}})"},
      {"an escaped reference is titled with the column's name",
       R"({"mark":"bar","encoding":{"x":{"field":"a\\.b","type":"nominal"}}})",
       R"({"mark":"bar","encoding":{"x":{"field":"a\\.b","type":"nominal"},
           "tooltip":[{"field":"a\\.b","title":"a.b","type":"nominal"}]}})"},
      {"a shorthand channel has no type", R"({"mark":"line","encoding":{"x":"month"}})",
       R"({"mark":"line","encoding":{"x":"month","tooltip":[{"field":"month","title":"month"}]}})"},
      {"theta comes first",
       R"({"mark":"arc","encoding":{"color":{"field":"k","type":"nominal"},
           "theta":{"field":"v","type":"quantitative"}}})",
       R"({"mark":"arc","encoding":{"color":{"field":"k","type":"nominal"},
           "theta":{"field":"v","type":"quantitative"},
           "tooltip":[{"field":"v","title":"v","type":"quantitative"},
                      {"field":"k","title":"k","type":"nominal"}]}})"},
      {"a title or type that is no text, or empty, is left out",
       R"({"mark":"bar","title":"Chart","encoding":{"x":{"field":"r","title":5,"type":""},
           "y":{"field":7},"size":{"field":"s"}}})",
       R"({"mark":"bar","title":"Chart","encoding":{"x":{"field":"r","title":5,"type":""},
           "y":{"field":7},"size":{"field":"s"},"tooltip":[{"field":"r","title":"r"}]}})"},
      {"a tooltip member, even null, is kept",
       R"({"mark":"bar","encoding":{"x":"region","tooltip":null}})", ""},
      {"channels without a field",
       R"({"mark":"bar","encoding":{"x":{"value":1},"y":[1],"color":""}})", ""},
      {"no encoding object", R"({"mark":"bar","encoding":[]})", ""},
      {"no encoding", R"({"mark":"bar"})", ""},
  };
  runStep([&](const plan::ChartSpec& s) { return ensureTooltip(s, t); }, cases);
}

TEST(EnsureRankedAxis, KeepsTheSortedRowOrder) {
  const parser::Table& t = salesTable();
  transform::Spec sorted;
  sorted.Sort = {{"sales", true}};
  const StepCase cases[] = {
      {"bar: x on a text column",
       R"({"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},
           "y":{"field":"sales","type":"quantitative"}}})",
       R"({"mark":"bar","encoding":{"x":{"field":"region","type":"nominal","sort":null},
           "y":{"field":"sales","type":"quantitative"}}})"},
      {"bar: x with a sort of its own, y on a number column",
       R"({"mark":"bar","encoding":{"x":{"field":"region","sort":"ascending"},
           "y":{"field":"sales","type":"quantitative"}}})",
       ""},
      {"horizontal bar: x on a number column, y on a text column",
       R"({"mark":{"type":"bar"},"encoding":{"x":{"field":"sales"},"y":{"field":"region"}}})",
       R"({"mark":{"type":"bar"},"encoding":{"x":{"field":"sales"},
           "y":{"field":"region","sort":null}}})"},
      {"arc: color on a text column",
       R"({"mark":"arc","encoding":{"theta":{"field":"sales","type":"quantitative"},
           "color":{"field":"region","type":"nominal"}}})",
       R"({"mark":"arc","encoding":{"theta":{"field":"sales","type":"quantitative"},
           "color":{"field":"region","type":"nominal","sort":null}}})"},
      {"a shorthand on a date column", R"({"mark":"bar","encoding":{"x":"day","y":"sales"}})",
       R"({"mark":"bar","encoding":{"x":{"field":"day","type":"temporal","sort":null},
           "y":"sales"}})"},
      {"a shorthand on a text column keeps the field as written",
       R"({"mark":"bar","encoding":{"x":"a\\.b"}})",
       R"({"mark":"bar","encoding":{"x":{"field":"a\\.b","type":"nominal","sort":null}}})"},
      {"an escaped field finds its column",
       R"({"mark":"bar","encoding":{"y":{"field":"a\\.b","type":"nominal"}}})",
       R"({"mark":"bar","encoding":{"y":{"field":"a\\.b","type":"nominal","sort":null}}})"},
      {"a field naming no column, then a number column",
       R"({"mark":"bar","encoding":{"x":{"field":"nope"},"y":{"field":"sales"}}})", ""},
      {"a field that is no text", R"({"mark":"bar","encoding":{"x":{"field":1},"y":"sales"}})", ""},
      {"a line chart", R"({"mark":"line","encoding":{"x":{"field":"region"}}})", ""},
      {"an arc chart's x is no candidate", R"({"mark":"arc","encoding":{"x":{"field":"region"}}})",
       ""},
      {"a mark name compared exactly", R"({"mark":"Bar","encoding":{"x":{"field":"region"}}})", ""},
      {"no encoding", R"({"mark":"bar"})", ""},
  };
  runStep([&](const plan::ChartSpec& s) { return ensureRankedAxis(s, sorted, t); }, cases);

  const StepCase unsorted[] = {
      {"no sort rules", R"({"mark":"bar","encoding":{"x":{"field":"region"}}})", ""},
  };
  runStep([&](const plan::ChartSpec& s) { return ensureRankedAxis(s, transform::Spec{}, t); },
          unsorted);
}

TEST(NormalizeSinglePoint, DrawsOneRowAsAPoint) {
  const parser::Table one = MakeTable({{"x", Type::kString}}, {{T("a")}});
  const parser::Table two = MakeTable({{"x", Type::kString}}, {{T("a")}, {T("b")}});
  const StepCase onOne[] = {
      {"a mark object keeps its other members",
       R"({"mark":{"type":"line","strokeWidth":2},"title":"t"})",
       R"({"mark":{"type":"point","strokeWidth":2},"title":"t"})"},
      {"a mark text", R"({"mark":"area"})", R"({"mark":"point"})"},
      {"a bar", R"({"mark":"bar"})", ""},
      {"no mark", R"({"encoding":{}})", ""},
  };
  runStep([&](const plan::ChartSpec& s) { return normalizeSinglePoint(s, one); }, onOne);
  const StepCase onTwo[] = {{"two rows", R"({"mark":"line"})", ""}};
  runStep([&](const plan::ChartSpec& s) { return normalizeSinglePoint(s, two); }, onTwo);
}

TEST(EnsureAxisUnits, WritesUnitsIntoUntitledAxes) {
  const std::map<std::string, std::string> units = {
      {"revenue", "USD"}, {"a\\.b", "kg"}, {"blank", ""}, {"", "m"}};
  const StepCase cases[] = {
      {"a new axis object", R"({"mark":"bar","encoding":{"y":{"field":"revenue"}}})",
       R"({"mark":"bar","encoding":{"y":{"field":"revenue","axis":{"title":"revenue, USD"}}}})"},
      {"an axis object keeps its members",
       R"({"mark":"bar","encoding":{"y":{"field":"revenue","axis":{"grid":false}}}})",
       R"({"mark":"bar","encoding":{"y":{"field":"revenue",
           "axis":{"grid":false,"title":"revenue, USD"}}}})"},
      {"x and y both",
       R"({"encoding":{"x":{"field":"revenue"},"y":{"field":"a\\.b","type":"quantitative"}}})",
       R"({"encoding":{"x":{"field":"revenue","axis":{"title":"revenue, USD"}},
           "y":{"field":"a\\.b","type":"quantitative","axis":{"title":"a\\.b, kg"}}}})"},
      {"a channel title", R"({"encoding":{"y":{"field":"revenue","title":"Revenue"}}})", ""},
      {"an axis title", R"({"encoding":{"y":{"field":"revenue","axis":{"title":null}}}})", ""},
      {"a null axis", R"({"encoding":{"y":{"field":"revenue","axis":null}}})", ""},
      {"an axis that is no object", R"({"encoding":{"y":{"field":"revenue","axis":false}}})", ""},
      {"a shorthand", R"({"encoding":{"y":"revenue"}})", ""},
      {"looked up as written, not unescaped", R"({"encoding":{"y":{"field":"a.b"}}})", ""},
      {"an empty unit", R"({"encoding":{"y":{"field":"blank"}}})", ""},
      {"no field looks up no unit", R"({"encoding":{"y":{"value":3}}})", ""},
      {"not on other channels", R"({"encoding":{"theta":{"field":"revenue"}}})", ""},
  };
  runStep([&](const plan::ChartSpec& s) { return EnsureAxisUnits(s, &units); }, cases);

  const std::map<std::string, std::string> none;
  const StepCase noUnits[] = {{"no units", R"({"encoding":{"y":{"field":"revenue"}}})", ""}};
  runStep([&](const plan::ChartSpec& s) { return EnsureAxisUnits(s, &none); }, noUnits);
  runStep([&](const plan::ChartSpec& s) { return EnsureAxisUnits(s, nullptr); }, noUnits);
}

TEST(AllMeasuresNull, FindsChartsWithNothingToDraw) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const parser::Table t = MakeTable({{"empty", Type::kNumber},
                                     {"holes", Type::kNumber},
                                     {"zero", Type::kNumber},
                                     {"label", Type::kString},
                                     {"a.b", Type::kNumber},
                                     {"mixed", Type::kString}},
                                    {{Null(), N(nan), N(0), T("x"), Null(), Null()},
                                     {Null(), Null(), Null(), T("y"), N(inf), T("")}});
  const parser::Table noRows = MakeTable({{"empty", Type::kNumber}}, {});
  struct Case {
    std::string_view spec;
    bool want;
  } cases[] = {
      {R"({"encoding":{"y":{"field":"empty","type":"quantitative"}}})", true},
      {R"({"encoding":{"y":{"field":"holes","type":"quantitative"}}})", true},
      {R"({"encoding":{"theta":{"field":"zero","type":"quantitative"}}})", false},
      {R"({"encoding":{"y":{"field":"mixed","type":"quantitative"}}})", false},
      {R"({"encoding":{"y":{"field":"label","type":"quantitative"}}})", false},
      {R"({"encoding":{"y":{"field":"nope","type":"quantitative"}}})", false},
      {R"({"encoding":{"y":{"field":"a\\.b","type":"quantitative"}}})", true},
      {R"({"encoding":{"y":"empty"}})", true},
      {R"({"encoding":{"y":"label"}})", false},
      {R"({"encoding":{"y":{"field":"empty","type":"nominal"}}})", false},
      {R"({"encoding":{"y":{"field":"","type":"quantitative"}}})", false},
      {R"({"encoding":{"x":{"field":"empty","type":"quantitative"},
           "y":{"field":"zero","type":"quantitative"}}})",
       false},
      {R"({"encoding":{"x":{"field":"empty","type":"quantitative"},
           "color":{"field":"zero","type":"quantitative"}}})",
       true},
      {R"({"encoding":{"x":{"field":"region","type":"nominal"}}})", false},
      {R"({"mark":"bar"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allMeasuresNull(S(c.spec), t), c.want) << c.spec;
  EXPECT_TRUE(
      allMeasuresNull(S(R"({"encoding":{"y":{"field":"empty","type":"quantitative"}}})"), noRows));
}

TEST(DiscreteChannelField, MatchesDiscreteColumnsByteForByte) {
  const parser::Table& t = salesTable();
  const std::string_view xy[] = {"x", "y"};
  struct Case {
    std::string_view spec;
    std::string_view field;  // empty: not found
  } cases[] = {
      {R"({"encoding":{"x":{"field":"region"},"y":{"field":"sales"}}})", "region"},
      {R"({"encoding":{"x":{"field":"sales"},"y":"day"}})", "day"},
      {R"({"encoding":{"x":{"field":"a\\.b"}}})", ""},
      {R"({"encoding":{"x":{"field":"a.b"}}})", "a.b"},
      {R"({"encoding":{"x":{"value":1},"y":5,"color":{"field":"region"}}})", ""},
      {R"({"encoding":{"x":{"field":"sales"}}})", ""},
      {R"({"mark":"bar"})", ""},
  };
  for (const Case& c : cases) {
    fieldFound got = discreteChannelField(S(c.spec), xy, t);
    EXPECT_EQ(got.found, !c.field.empty()) << c.spec;
    EXPECT_EQ(got.field, c.field) << c.spec;
  }
}

TEST(MaxColumnRunes, CountsCodePoints) {
  const parser::Table t =
      MakeTable({{"name", Type::kString}, {"n", Type::kNumber}, {"name", Type::kString}},
                {{T("Ёжи"), N(123456)}, {T("ab"), N(1), T("longer text")}, {T("\xff"), Null()}});
  EXPECT_EQ(maxColumnRunes(t, "name"), 3u);
  EXPECT_EQ(maxColumnRunes(t, "n"), 0u);
  EXPECT_EQ(maxColumnRunes(t, "nope"), 0u);
  const parser::Table invalid = MakeTable({{"s", Type::kString}}, {{T("a\xff\xfe")}, {Null()}});
  EXPECT_EQ(maxColumnRunes(invalid, "s"), 3u);
}

}  // namespace
}  // namespace orvinta::render
