/*
 * Tests for the chart steps that run before a page is drawn: sharing one colour domain across
 * charts, escaping column names in encodings, choosing number formats for labels, building a
 * labelled text-layer variant, choosing its value channel, and finding which row columns a spec
 * may read. Specs are made from JSON text with S and tables with MakeTable or TableBuilder; each
 * test runs one step and compares canonical JSON from J against Canon. Many checks also confirm
 * that the input spec is left as it was and that untouched members stay shared, tested with Same.
 * One test chains the steps in the order ensureTooltip, ensureRankedAxis, normalizeSinglePoint,
 * EnsureAxisUnits, harmonizeColors, canonicalizeSpec and labeledSpec.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "jsonx/jsonx.h"
#include "render/internal/vlspec.h"
#include "render/render.h"

namespace orvinta::render {
namespace {

using namespace testing;

// Bar spec shared by the colour tests: its colour channel is a nominal field named region, the
// form harmonizeColors acts on.
constexpr std::string_view kRegionBar =
    R"({"mark":"bar","encoding":{"x":{"field":"q","type":"nominal"},
        "y":{"field":"v","type":"quantitative"},
        "color":{"field":"region","type":"nominal"}}})";

// One row per given name, all in quarter q1 with value 1; a repeated name gives a repeated row,
// which the shared domain must collapse.
parser::Table regions(std::initializer_list<std::string_view> names) {
  parser::TableBuilder b({{"q", Type::kString}, {"region", Type::kString}, {"v", Type::kNumber}});
  for (std::string_view n : names) {
    Cell row[] = {T("q1"), T(n), N(1)};
    b.AppendRow(row);
  }
  return b.Finish();
}

// The colour scale of a spec as JSON text, or "none".
std::string scaleOf(const std::optional<plan::ChartSpec>& spec) {
  // A missing spec yields "absent", distinct from "none", so a test can tell a dropped chart from
  // one with no scale.
  if (!spec) return "absent";
  auto enc = spec->find("encoding");
  if (enc == spec->end()) return "none";
  auto color = enc->second.Find("color");
  if (!color) return "none";
  auto scale = color->Find("scale");
  return scale ? J(*scale) : "none";
}

TEST(HarmonizeColors, SharesOneDomainAcrossCharts) {
  std::vector<std::optional<plan::ChartSpec>> specs = {S(kRegionBar), S(kRegionBar)};
  const std::vector<parser::Table> tables = {regions({"North", "South", "North"}),
                                             regions({"South", "East"})};
  // Copied before the call; the checks below show that harmonizeColors replaced the spec without
  // writing through values the copy shares, while members it did not touch, such as mark, are
  // still shared.
  const plan::ChartSpec first = *specs[0];
  harmonizeColors(specs, tables);
  // The domain follows first appearance across the tables in order: North and South from the first
  // table, its second North dropped, then East from the second; South there adds nothing. Three
  // values take the first three palette colours.
  const std::string want =
      Canon(R"({"domain":["North","South","East"],"range":["#176b57","#3a7ca5","#d97706"]})");
  EXPECT_EQ(scaleOf(specs[0]), want);
  EXPECT_EQ(scaleOf(specs[1]), want);
  EXPECT_EQ(J(first), Canon(kRegionBar)) << "the original spec changed";
  EXPECT_TRUE(specs[0]->at("mark").Same(first.at("mark")));
}

TEST(HarmonizeColors, LeavesChartsAloneThatDoNotQualify) {
  // Each table has a region value, so only the specs decide; every case pairs the plain bar with
  // one chart that does not qualify, and both must stay unchanged, so a single such chart stops
  // the step for all of them.
  const std::vector<parser::Table> two = {regions({"North"}), regions({"South"})};
  struct Case {
    std::string_view name;
    std::string_view a, b;
  } cases[] = {
      {"a scale of its own", kRegionBar,
       R"({"mark":"bar","encoding":{"color":{"field":"region","type":"nominal","scale":null}}})"},
      {"an ordinal colour", kRegionBar,
       R"({"mark":"bar","encoding":{"color":{"field":"region","type":"ordinal"}}})"},
      {"a shorthand colour", kRegionBar, R"({"mark":"bar","encoding":{"color":"region"}})"},
      {"another field", kRegionBar,
       R"({"mark":"bar","encoding":{"color":{"field":"q","type":"nominal"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<plan::ChartSpec>> specs = {S(c.a), S(c.b)};
    const std::vector<std::optional<plan::ChartSpec>> before = specs;
    harmonizeColors(specs, two);
    EXPECT_TRUE(SameSpec(*specs[0], *before[0]));
    EXPECT_TRUE(SameSpec(*specs[1], *before[1]));
  }
}

TEST(HarmonizeColors, UsesThePaletteForAtMostTenValues) {
  // Makes one region column holding r<from> up to r<from+n-1>.
  auto tableOf = [](int n, int from) {
    parser::TableBuilder b({{"region", Type::kString}});
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("r" + std::to_string(from + i));
    for (const std::string& s : names) {
      Cell row[] = {T(s)};
      b.AppendRow(row);
    }
    return b.Finish();
  };
  {
    std::vector<std::optional<plan::ChartSpec>> specs = {S(kRegionBar), S(kRegionBar)};
    // The ranges r0..r5 and r2..r7 overlap on r2..r5, leaving eight distinct values.
    const std::vector<parser::Table> tables = {tableOf(6, 0), tableOf(6, 2)};  // r0 .. r7
    harmonizeColors(specs, tables);
    auto scale = specs[0]->at("encoding").Find("color")->Find("scale");
    ASSERT_TRUE(scale);
    EXPECT_EQ(scale->Find("domain")->Size(), 8u);
  }
  {
    std::vector<std::optional<plan::ChartSpec>> specs = {S(kRegionBar), S(kRegionBar)};
    // r0..r4 and r5..r9 give exactly ten values, and the range must then be the whole palette in
    // order, built here from chartPalette.
    const std::vector<parser::Table> tables = {tableOf(5, 0), tableOf(5, 5)};  // exactly 10
    harmonizeColors(specs, tables);
    std::string range = "[";
    for (size_t i = 0; i < chartPalette.size(); ++i) {
      range += (i ? ",\"" : "\"") + std::string(chartPalette[i]) + "\"";
    }
    range += "]";
    EXPECT_EQ(J(*specs[1]->at("encoding").Find("color")->Find("scale")->Find("range")), range);
  }
  {
    std::vector<std::optional<plan::ChartSpec>> specs = {S(kRegionBar), S(kRegionBar)};
    // Eleven distinct values exceed the limit, so neither chart gets a scale.
    const std::vector<parser::Table> tables = {tableOf(5, 0), tableOf(6, 5)};  // 11
    harmonizeColors(specs, tables);
    EXPECT_EQ(scaleOf(specs[0]), "none");
    EXPECT_EQ(scaleOf(specs[1]), "none");
  }
  {
    // A colour column with no value in any table.
    std::vector<std::optional<plan::ChartSpec>> specs = {S(kRegionBar), S(kRegionBar)};
    // The first table's only region cell is null and the second has no region column, so the
    // domain is empty and no scale is added.
    const std::vector<parser::Table> tables = {MakeTable({{"region", Type::kString}}, {{Null()}}),
                                               MakeTable({{"other", Type::kString}}, {})};
    harmonizeColors(specs, tables);
    EXPECT_EQ(scaleOf(specs[0]), "none");
  }
}

TEST(HarmonizeColors, DomainKeepsKindsAndReadsEverySection) {
  // The number 1 and the text "1" are two values; booleans keep their kind;
  // a section without a drawn chart still feeds the domain.
  std::vector<std::optional<plan::ChartSpec>> specs = {S(kRegionBar), std::nullopt, S(kRegionBar)};
  const std::vector<parser::Table> tables = {
      MakeTable({{"region", Type::kNumber}}, {{N(1)}, {Null()}, {N(1)}}),
      MakeTable({{"x", Type::kString}, {"region", Type::kString}}, {{T("-"), T("1")}, {T("-")}}),
      MakeTable({{"region", Type::kBoolean}}, {{B(true)}, {B(false)}}),
  };
  // Domain by first appearance: number 1 (its repeat and the null skipped), text "1" from the
  // second table (its second row has no region value), then true and false. Four values take four
  // colours.
  harmonizeColors(specs, tables);
  EXPECT_FALSE(specs[1].has_value());
  EXPECT_EQ(scaleOf(specs[0]), Canon(R"({"domain":[1,"1",true,false],
                      "range":["#176b57","#3a7ca5","#d97706","#b45309"]})"));
  EXPECT_EQ(scaleOf(specs[0]), scaleOf(specs[2]));
  // Keys prefix the kind with f, s or b, which keeps 1 and "1" apart; numbers print in plain
  // decimal, so 1e21 is spelled out in full.
  EXPECT_EQ(domainKey(N(1)), "f:1");
  EXPECT_EQ(domainKey(N(1e21)), "f:1000000000000000000000");
  EXPECT_EQ(domainKey(N(0.1)), "f:0.1");
  EXPECT_EQ(domainKey(T("1")), "s:1");
  EXPECT_EQ(domainKey(B(false)), "b:false");
}

// The row-by-row comparison of domain values agrees with their keys.
TEST(HarmonizeColors, SameDomainValueMatchesDomainKey) {
  // The cells pair values that look alike: 1 and 1.0, -0.0 and 0, NaN and -NaN, 0.1 and 0.1 + 0.2,
  // number and text.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Cell cells[] = {N(1),    N(1.0),   N(-0.0), N(0),         N(nan), N(-nan),
                        N(1e21), N(1e-7),  N(0.1),  N(0.1 + 0.2), T("1"), T(""),
                        T("a"),  T("a\0"), B(true), B(false),     Null()};
  // Every ordered pair, including each cell with itself, so the comparison must agree with the
  // keys on each of these edge cases, whatever the keys decide.
  for (const Cell& a : cells) {
    for (const Cell& b : cells) {
      EXPECT_EQ(sameDomainValue(a, b), domainKey(a) == domainKey(b))
          << domainKey(a) << " / " << domainKey(b);
    }
  }
}

TEST(HarmonizeColors, FindsEscapedColumnNames) {
  // The JSON text decodes to the field r\\g, a Vega-Lite escaped backslash that names the column
  // r\g of both tables.
  const plan::ChartSpec spec =
      S(R"({"mark":"bar","encoding":{"color":{"field":"r\\\\g","type":"nominal"}}})");
  std::vector<std::optional<plan::ChartSpec>> specs = {spec, spec};
  const std::vector<parser::Table> tables = {
      MakeTable({{"r\\g", Type::kString}}, {{T("a")}}),
      MakeTable({{"r\\g", Type::kString}}, {{T("b")}}),
  };
  harmonizeColors(specs, tables);
  EXPECT_EQ(scaleOf(specs[1]), Canon(R"({"domain":["a","b"],"range":["#176b57","#3a7ca5"]})"));
}

TEST(CanonicalizeSpec, EscapesColumnNamesInTheEncoding) {
  // The dot in a.b would make Vega-Lite read a nested path unless the field is escaped.
  const parser::Table t = MakeTable({{"a.b", Type::kString}, {"v", Type::kNumber}}, {});
  const plan::ChartSpec in = S(R"({"mark":"bar","title":"a.b",
      "encoding":{"x":"a.b",
        "y":{"field":"v","type":"quantitative","sort":{"field":"a.b","op":"sum"}},
        "color":{"field":"a.b"},
        "detail":{"field":"a\\.b"},
        "tooltip":[{"field":"a.b"},{"field":"v"},"a.b"],
        "opacity":{"value":0.5}},
      "transform":[{"filter":"datum['a.b']"}]})");
  const std::string before = J(in);
  const plan::ChartSpec out = canonicalizeSpec(in, t);
  // Field references to a.b become a\.b in the shorthand x, the sort field, colour and tooltip
  // objects; the already escaped detail is kept. The tooltip's shorthand string, the title and the
  // transform filter stay as written.
  EXPECT_EQ(J(out), Canon(R"({"mark":"bar","title":"a.b",
      "encoding":{"x":"a\\.b",
        "y":{"field":"v","type":"quantitative","sort":{"field":"a\\.b","op":"sum"}},
        "color":{"field":"a\\.b"},
        "detail":{"field":"a\\.b"},
        "tooltip":[{"field":"a\\.b"},{"field":"v"},"a.b"],
        "opacity":{"value":0.5}},
      "transform":[{"filter":"datum['a.b']"}]})"));
  // The input is unchanged and the untouched transform is shared, not copied.
  EXPECT_EQ(J(in), before);
  EXPECT_TRUE(out.at("transform").Same(in.at("transform")));

  // Nothing to escape, or nothing that names such a column.
  const parser::Table plain = MakeTable({{"a", Type::kString}}, {});
  EXPECT_TRUE(SameSpec(canonicalizeSpec(in, plain), in));
  const plan::ChartSpec unrelated = S(R"({"encoding":{"x":{"field":"v","sort":{"field":""}}}})");
  EXPECT_TRUE(SameSpec(canonicalizeSpec(unrelated, t), unrelated));
  const plan::ChartSpec noEncoding = S(R"({"mark":"bar"})");
  EXPECT_TRUE(SameSpec(canonicalizeSpec(noEncoding, t), noEncoding));
}

TEST(LabelNumberFormat, FollowsTheColumnsNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // whole holds 3, 12 and 1500, so ",.0f"; frac holds 2.5 and nan holds NaN beside 1, so both
  // ".4~g"; text, an all-null column and a missing column give "". The dotted column holds -0.0
  // and 1e21 and gets ",.0f", but only when named in escaped form; the raw a.b names no column.
  const parser::Table t = MakeTable({{"whole", Type::kNumber},
                                     {"frac", Type::kNumber},
                                     {"nan", Type::kNumber},
                                     {"text", Type::kString},
                                     {"none", Type::kNumber},
                                     {"a.b", Type::kNumber}},
                                    {{N(3), N(2.5), N(nan), T("x"), Null(), N(-0.0)},
                                     {N(12), Null(), N(1), Null(), Null(), N(1e21)},
                                     {N(1500), N(1), Null(), Null(), Null(), Null()}});
  struct Case {
    std::string_view field, want;
  } cases[] = {
      {"whole", ",.0f"}, {"frac", ".4~g"}, {"nan", ".4~g"},   {"text", ""},
      {"none", ""},      {"nope", ""},     {"a\\.b", ",.0f"}, {"a.b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(labelNumberFormat(t, c.field), c.want) << c.field;
}

// The labelled variant of a spec over the table as JSON text, or "none".
std::string labeled(std::string_view spec, const parser::Table& t) {
  const plan::ChartSpec in = S(spec);
  const std::string before = J(in);
  // An empty result means no label layer applies; the input must be left as it was either way.
  std::optional<plan::ChartSpec> out = labeledSpec(in, t);
  EXPECT_EQ(J(in), before) << "the input spec changed";
  return out ? J(*out) : "none";
}

const parser::Table& labelTable() {
  // Built once and reused: region and q are text, v holds 3 and 1500 (labels ",.0f"), w holds 0.5
  // and 2 (labels ".4~g").
  static const parser::Table t = MakeTable(
      {{"region", Type::kString}, {"q", Type::kString}, {"v", Type::kNumber}, {"w", Type::kNumber}},
      {{T("North"), T("q1"), N(3), N(0.5)}, {T("South"), T("q1"), N(1500), N(2)}});
  return t;
}

TEST(LabeledSpec, PlacesLabelsByValueChannel) {
  const parser::Table& t = labelTable();
  struct Case {
    std::string_view name, spec, want;
  } cases[] = {
      {"vertical bar: above the bar",
       R"({"mark":"bar","title":"T","encoding":{"x":{"field":"region","type":"nominal"},
           "y":{"field":"v","type":"quantitative"}}})",
       R"({"title":"T","layer":[
           {"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},
             "y":{"field":"v","type":"quantitative"}}},
           {"mark":{"type":"text","fontSize":10,"color":"#1a1a2e","dy":-4,"baseline":"bottom"},
            "encoding":{"x":{"field":"region","type":"nominal"},
             "y":{"field":"v","type":"quantitative"},
             "text":{"field":"v","type":"quantitative","format":",.0f"}}}]})"},
      {"horizontal bar: right of the bar",
       R"({"mark":{"type":"bar"},"encoding":{"y":{"field":"region","type":"nominal"},
           "x":{"field":"w","type":"quantitative"}}})",
       R"({"layer":[
           {"mark":{"type":"bar"},"encoding":{"y":{"field":"region","type":"nominal"},
             "x":{"field":"w","type":"quantitative"}}},
           {"mark":{"type":"text","fontSize":10,"color":"#1a1a2e","dx":4,"align":"left"},
            "encoding":{"x":{"field":"w","type":"quantitative"},
             "y":{"field":"region","type":"nominal"},
             "text":{"field":"w","type":"quantitative","format":".4~g"}}}]})"},
      {"scatter: the y field above the points",
       R"({"mark":"point","encoding":{"x":{"field":"w","type":"quantitative"},
           "y":{"field":"v","type":"quantitative"}}})",
       R"({"layer":[
           {"mark":"point","encoding":{"x":{"field":"w","type":"quantitative"},
             "y":{"field":"v","type":"quantitative"}}},
           {"mark":{"type":"text","fontSize":10,"color":"#1a1a2e","dy":-4,"baseline":"bottom"},
            "encoding":{"x":{"field":"w","type":"quantitative"},
             "y":{"field":"v","type":"quantitative"},
             "text":{"field":"v","type":"quantitative","format":",.0f"}}}]})"},
      {"a shorthand naming a number column; a field that is no column has no format",
       R"({"mark":"line","encoding":{"x":"region","y":"v","size":{"field":"w"}}})",
       R"({"layer":[
           {"mark":"line","encoding":{"x":"region","y":"v","size":{"field":"w"}}},
           {"mark":{"type":"text","fontSize":10,"color":"#1a1a2e","dy":-4,"baseline":"bottom"},
            "encoding":{"x":"region","y":"v",
             "text":{"field":"v","type":"quantitative","format":",.0f"}}}]})"},
      {"no column, no format",
       R"({"mark":"point","encoding":{"y":{"field":"gone","type":"quantitative"}}})",
       R"({"layer":[
           {"mark":"point","encoding":{"y":{"field":"gone","type":"quantitative"}}},
           {"mark":{"type":"text","fontSize":10,"color":"#1a1a2e","dy":-4,"baseline":"bottom"},
            "encoding":{"y":{"field":"gone","type":"quantitative"},
             "text":{"field":"gone","type":"quantitative","format":""}}}]})"},
      {"an empty quantitative field",
       R"({"mark":"bar","encoding":{"y":{"field":"","type":"quantitative"}}})", "none"},
      {"only nominal channels",
       R"({"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},"y":"region"}})",
       "none"},
      {"a shorthand naming a text column", R"({"mark":"bar","encoding":{"y":"region"}})", "none"},
      {"no encoding", R"({"mark":"bar"})", "none"},
  };
  // The result is a layer of the original mark and encoding followed by a text layer; a top-level
  // title moves to the layered spec. A value on y puts the label above (dy -4, bottom baseline); a
  // value on x puts it to the right (dx 4, left align). A shorthand naming a number column counts
  // as quantitative, and channels such as size are not copied. Empty fields, nominal-only
  // encodings, shorthands of text columns and specs without encoding give none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labeled(c.spec, t), c.want == "none" ? "none" : Canon(c.want));
  }
}

TEST(LabeledSpec, ThetaWinsOverXAndY) {
  // With theta present it is the value channel over quantitative x and y.
  auto vc = valueChannel(V(R"({"x":{"field":"w","type":"quantitative"},
      "y":{"field":"v","type":"quantitative"},"theta":{"field":"w","type":"quantitative"}})"),
                         labelTable());
  ASSERT_TRUE(vc);
  EXPECT_EQ(vc->name, "theta");
  // Shorthand x names the number column w while y is nominal, so x is chosen.
  vc = valueChannel(V(R"({"x":"w","y":{"field":"v","type":"nominal"}})"), labelTable());
  ASSERT_TRUE(vc);
  EXPECT_EQ(vc->name, "x");
  // An empty x and a y naming no column give no value channel.
  EXPECT_FALSE(valueChannel(V(R"({"x":"","y":"nope"})"), labelTable()));
}

// Labels of stacked marks sit on their own segment, in the label colour: the
// text layer stacks the value channel as the chart does, grouped and ordered
// as the chart's segments are, and carries no colour channel.
TEST(LabeledSpec, LabelsOfStacksSitOnTheirSegments) {
  // A pie's text layer stacks theta, turns the colour into a detail with only field and type,
  // orders it ascending and sets radius 70. Stacked bars and areas put the label inside the
  // segment top (dy 4 or dx -4) and keep the chart's own stack and order; a shorthand colour
  // becomes a shorthand detail, and an order channel without a field lends only its direction. A
  // stack set to null, a line, or a constant colour leaves nothing stacked and the colour dropped.
  const parser::Table& t = labelTable();
  struct Case {
    std::string_view name, spec, textMark, textEncoding;
  } cases[] = {
      {"a pie",
       R"({"mark":"arc","encoding":{"theta":{"field":"v","type":"quantitative"},
           "color":{"field":"region","type":"nominal","sort":null,"scale":{"range":["#111"]}}}})",
       R"({"type":"text","fontSize":10,"color":"#1a1a2e","radius":70})",
       R"({"theta":{"field":"v","type":"quantitative","stack":true},
           "detail":{"field":"region","type":"nominal"},
           "order":{"field":"region","sort":"ascending"},
           "text":{"field":"v","type":"quantitative","format":",.0f"}})"},
      {"a pie without colour stacks in data order", R"({"mark":"arc","encoding":{"theta":"v"}})",
       R"({"type":"text","fontSize":10,"color":"#1a1a2e","radius":70})",
       R"({"theta":{"field":"v","type":"quantitative","stack":true},
           "text":{"field":"v","type":"quantitative","format":",.0f"}})"},
      {"a vertical bar split by its colour",
       R"({"mark":"bar","encoding":{"x":{"field":"q","type":"nominal"},
           "y":{"field":"v","type":"quantitative"},"color":"region"}})",
       R"({"type":"text","fontSize":10,"color":"#1a1a2e","dy":4,"baseline":"top"})",
       R"({"x":{"field":"q","type":"nominal"},
           "y":{"field":"v","type":"quantitative","stack":true},
           "detail":"region",
           "order":{"field":"region","sort":"descending"},
           "text":{"field":"v","type":"quantitative","format":",.0f"}})"},
      {"a horizontal bar split by its detail, in the chart's own order",
       R"({"mark":"bar","encoding":{"y":{"field":"q","type":"nominal"},
           "x":{"field":"w","type":"quantitative","stack":"normalize"},
           "detail":{"field":"region","type":"nominal","title":"R"},
           "order":{"field":"w","type":"quantitative","sort":"descending"}}})",
       R"({"type":"text","fontSize":10,"color":"#1a1a2e","dx":-4,"align":"right"})",
       R"({"x":{"field":"w","type":"quantitative","stack":"normalize"},
           "y":{"field":"q","type":"nominal"},
           "detail":{"field":"region","type":"nominal"},
           "order":{"field":"w","type":"quantitative","sort":"descending"},
           "text":{"field":"w","type":"quantitative","format":".4~g"}})"},
      {"an order-only channel gives the direction",
       R"({"mark":"area","encoding":{"x":{"field":"q","type":"ordinal"},
           "y":{"field":"v","type":"quantitative"},
           "color":{"field":"region","type":"nominal"},"order":{"sort":"ascending"}}})",
       R"({"type":"text","fontSize":10,"color":"#1a1a2e","dy":4,"baseline":"top"})",
       R"({"x":{"field":"q","type":"ordinal"},
           "y":{"field":"v","type":"quantitative","stack":true},
           "detail":{"field":"region","type":"nominal"},
           "order":{"field":"region","sort":"ascending"},
           "text":{"field":"v","type":"quantitative","format":",.0f"}})"},
      {"grouped bars keep their offset",
       R"({"mark":"bar","encoding":{"x":{"field":"q","type":"nominal"},
           "xOffset":{"field":"region"},"y":{"field":"v","type":"quantitative"},
           "color":{"field":"region","type":"nominal"}}})",
       R"({"type":"text","fontSize":10,"color":"#1a1a2e","dy":4,"baseline":"top"})",
       R"({"x":{"field":"q","type":"nominal"},"xOffset":{"field":"region"},
           "y":{"field":"v","type":"quantitative","stack":true},
           "detail":{"field":"region","type":"nominal"},
           "order":{"field":"region","sort":"descending"},
           "text":{"field":"v","type":"quantitative","format":",.0f"}})"},
      {"a bar whose stack is switched off",
       R"({"mark":"bar","encoding":{"x":{"field":"q","type":"nominal"},
           "y":{"field":"v","type":"quantitative","stack":null},"color":{"field":"region"}}})",
       R"({"type":"text","fontSize":10,"color":"#1a1a2e","dy":-4,"baseline":"bottom"})",
       R"({"x":{"field":"q","type":"nominal"},
           "y":{"field":"v","type":"quantitative","stack":null},
           "text":{"field":"v","type":"quantitative","format":",.0f"}})"},
      {"a line coloured by series: colour dropped, nothing stacked",
       R"({"mark":"line","encoding":{"x":{"field":"q","type":"ordinal"},
           "y":{"field":"v","type":"quantitative"},"color":{"field":"region","type":"nominal"}}})",
       R"({"type":"text","fontSize":10,"color":"#1a1a2e","dy":-4,"baseline":"bottom"})",
       R"({"x":{"field":"q","type":"ordinal"},"y":{"field":"v","type":"quantitative"},
           "text":{"field":"v","type":"quantitative","format":",.0f"}})"},
      {"a bar without colour is not split",
       R"({"mark":"bar","encoding":{"x":{"field":"q","type":"nominal"},
           "y":{"field":"v","type":"quantitative"},"color":{"value":"#333"}}})",
       R"({"type":"text","fontSize":10,"color":"#1a1a2e","dy":-4,"baseline":"bottom"})",
       R"({"x":{"field":"q","type":"nominal"},"y":{"field":"v","type":"quantitative"},
           "text":{"field":"v","type":"quantitative","format":",.0f"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const plan::ChartSpec in = S(c.spec);
    std::optional<plan::ChartSpec> out = labeledSpec(in, t);
    ASSERT_TRUE(out);
    const jsonx::Value layer = out->at("layer");
    ASSERT_EQ(layer.Size(), 2u);
    // The first layer must repeat the input's encoding and mark exactly.
    EXPECT_EQ(J(*layer[0].Find("encoding")), J(in.at("encoding")));
    EXPECT_EQ(J(*layer[0].Find("mark")), J(in.at("mark")));
    EXPECT_EQ(J(*layer[1].Find("mark")), Canon(c.textMark));
    EXPECT_EQ(J(*layer[1].Find("encoding")), Canon(c.textEncoding));
  }
}

// A spec built in code and the same spec written and read back (numbers as
// literals), over a table built in code and the same table read back from
// its JSON form, finish to the same texts.
TEST(ChartSteps, NumbersMadeInCodeFinishLikeLiterals) {
  // The encoding is built in code: nominal x and colour on region, quantitative y on v with a
  // scale domainMax of 1500.
  jsonx::ValueBuilder eb;
  eb.BeginObject();
  eb.Key("x");
  eb.BeginObject();
  eb.Key("field");
  eb.String("region");
  eb.Key("type");
  eb.String("nominal");
  eb.EndObject();
  eb.Key("y");
  eb.BeginObject();
  eb.Key("field");
  eb.String("v");
  eb.Key("type");
  eb.String("quantitative");
  eb.Key("scale");
  eb.BeginObject();
  eb.Key("domainMax");
  eb.Number(1500.0);
  eb.EndObject();
  eb.EndObject();
  eb.Key("color");
  eb.BeginObject();
  eb.Key("field");
  eb.String("region");
  eb.Key("type");
  eb.String("nominal");
  eb.EndObject();
  eb.EndObject();
  jsonx::ValueBuilder mb;
  mb.BeginObject();
  mb.Key("type");
  mb.String("line");
  mb.Key("strokeWidth");
  mb.Number(2.0);
  mb.Key("opacity");
  mb.Number(0.1);
  mb.EndObject();
  plan::ChartSpec made = {{"mark", std::move(mb).Finish()},
                          {"encoding", std::move(eb).Finish()},
                          {"width", jsonx::Value::Int(400)}};
  // The same spec written as JSON text and parsed back, so its numbers come from literals.
  const plan::ChartSpec read = S(J(made));

  const parser::Table madeTable = MakeTable({{"region", Type::kNumber}, {"v", Type::kNumber}},
                                            {{N(1), N(1500)}, {N(2.5), N(0.1)}});
  parser::Table readTable;
  // The same values written as 1.0, 1.5e3, 2.50 and 0.10, which must read back equal to the
  // numbers made in code.
  ASSERT_TRUE(jsonx::Unmarshal(
      R"({"columns":[{"name":"region","type":"number"},{"name":"v","type":"number"}],
          "rows":[[1.0,1.5e3],[2.50,0.10]]})",
      readTable));

  // Runs the steps in page order, harmonizing two copies of the spec, and returns the canonical
  // spec and its labelled variant as one text.
  auto finish = [](const plan::ChartSpec& spec, const parser::Table& t) {
    transform::Spec sorted;
    sorted.Sort = {{"v", true}};
    const std::map<std::string, std::string> units = {{"v", "kg"}};
    plan::ChartSpec s = ensureTooltip(spec, t);
    s = ensureRankedAxis(s, sorted, t);
    s = normalizeSinglePoint(s, t);
    s = EnsureAxisUnits(s, &units);
    std::vector<std::optional<plan::ChartSpec>> page = {s, s};
    const std::vector<parser::Table> tables = {t, t};
    harmonizeColors(page, tables);
    plan::ChartSpec canonical = canonicalizeSpec(*page[0], t);
    std::optional<plan::ChartSpec> labels = labeledSpec(canonical, t);
    return J(canonical) + "\n" + (labels ? J(*labels) : "none");
  };
  const std::string fromCode = finish(made, madeTable);
  EXPECT_EQ(fromCode, finish(read, readTable));
  // The region column holds the numbers 1 and 2.5, which become the colour domain with their
  // number kind kept.
  EXPECT_NE(fromCode.find(R"("domain":[1,2.5])"), std::string::npos) << fromCode;
  // v holds 0.1 beside 1500, so its labels take ".4~g".
  EXPECT_NE(fromCode.find(R"("format":".4~g")"), std::string::npos) << fromCode;
}

// The columns a chart's rows carry: those the texts of its finished spec and
// of its labelled variant may name, and every column where a text may read
// the whole row.
TEST(RowFields, KeepsWhatTheSpecsMayRead) {
  const parser::Table t = MakeTable({{"x", Type::kNumber},
                                     {"y", Type::kNumber},
                                     {"region", Type::kString},
                                     {"n", Type::kNumber},
                                     {"a", Type::kString},
                                     {"a.b", Type::kString},
                                     {"b\\c", Type::kString},
                                     {"label", Type::kString},
                                     {"z", Type::kNumber}},
                                    {});
  // Every column in table order; the expected lists below are filtered against this order.
  const std::vector<std::string_view> all = {"x",   "y",    "region", "n", "a",
                                             "a.b", "b\\c", "label",  "z"};
  struct Case {
    std::string_view name;
    std::string_view spec;
    std::string_view labeled;  // empty: none
    std::vector<std::string_view> want;
  };
  // A scatter keeps only its two fields; title and usermeta name nothing. Sort, size, detail and
  // order fields count, also from the labelled variant. An escaped name is one flat member; a
  // dotted path keeps its first member and the flat name; x[0] and ['region'].q keep x and region.
  // Members read in an expression count, spaces around brackets allowed. A computed member, the
  // bare datum, an escape in a quoted name, the dataset by name, or a whole-row tooltip in a mark
  // or the variant's config keeps every column.
  const Case cases[] = {
      {"a scatter of two columns, its tooltip and title",
       R"({"mark":"point","title":"y vs x","usermeta":{"embedOptions":{"renderer":"canvas"}},
           "encoding":{"x":{"field":"x","type":"quantitative"},"y":{"field":"y","type":"quantitative"},
           "tooltip":[{"field":"x","title":"x","type":"quantitative"},
                      {"field":"y","title":"y","type":"quantitative"}]}})",
       R"({"layer":[{"mark":"point","encoding":{"x":{"field":"x"},"y":{"field":"y"}}},
           {"mark":{"type":"text"},"encoding":{"x":{"field":"x"},"y":{"field":"y"},
            "text":{"field":"y","format":".4~g"}}}]})",
       {"x", "y"}},
      {"sort, size and detail fields; the variant's detail and order",
       R"({"mark":"bar","encoding":{"x":{"field":"region","sort":{"field":"n","order":"descending"}},
           "y":{"field":"y"},"size":{"field":"a"}}})",
       R"({"layer":[{"mark":"bar","encoding":{"y":{"field":"y"}}},{"mark":"text","encoding":{
           "detail":{"field":"label"},"order":[{"field":"z","sort":"ascending"}]}}]})",
       {"y", "region", "n", "a", "label", "z"}},
      {"an escaped reference is one flat member",
       R"({"encoding":{"x":{"field":"a\\.b"}}})",
       "",
       {"a.b"}},
      {"a path names its first member and the flat member",
       R"({"encoding":{"x":{"field":"a.b"},"y":{"field":"x[0]"}}})",
       "",
       {"x", "a", "a.b"}},
      {"a quoted name in brackets",
       R"({"encoding":{"x":{"field":"['region'].q"}}})",
       "",
       {"region"}},
      // The rows key the column b\c by its stand-in. The library reads the
      // name as written as the member bc, yet the column is kept for it.
      {"a key standing in for a backslash",
       R"({"encoding":{"x":{"field":"b\u29F5c"}}})",
       "",
       {"b\\c"}},
      {"a name whose key differs", R"({"encoding":{"x":{"field":"b\\c"}}})", "", {"b\\c"}},
      {"members read by an expression",
       R"({"encoding":{"x":{"field":"x","axis":{"labelExpr":"datum.label + datum [ 'z' ]"}}}})",
       "",
       {"x", "label", "z"}},
      {"no text names a column", R"({"mark":"point","encoding":{"x":{"field":"none"}}})", "", {}},
      {"a computed member of the datum",
       R"({"encoding":{"x":{"field":"x","axis":{"labelExpr":"datum[datum.label]"}}}})", "", all},
      {"the datum itself", R"({"encoding":{"x":{"field":"x","axis":{"labelExpr":"datum"}}}})", "",
       all},
      {"an escape that spells a name",
       R"({"encoding":{"x":{"field":"x","axis":{"labelExpr":"datum['\\u0061']"}}}})", "", all},
      {"the rows' dataset by name",
       R"({"encoding":{"x":{"field":"x","axis":{"labelExpr":"data('source')[0].z"}}}})", "", all},
      {"a tooltip of the whole row, in the mark",
       R"({"mark":{"type":"point","tooltip":{"content":"data"}},"encoding":{"x":{"field":"x"}}})",
       "", all},
      {"a tooltip of the whole row, in the variant's config", R"({"encoding":{"x":{"field":"x"}}})",
       R"({"config":{"mark":{"tooltip":{"content":"data"}}},"layer":[]})", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const plan::ChartSpec spec = S(c.spec);
    std::optional<plan::ChartSpec> labeled;
    if (!c.labeled.empty()) labeled = S(c.labeled);
    // A null entry stands for a chart without a labelled variant.
    const plan::ChartSpec* specs[] = {&spec, labeled ? &*labeled : nullptr};
    const std::vector<bool> got = rowFields(specs, t);
    // One flag per column, in the table's column order.
    ASSERT_EQ(got.size(), t.ColumnCount());
    std::vector<std::string_view> kept;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i]) kept.push_back(t.Columns()[i].Name);
    }
    std::vector<std::string_view> want = c.want;
    std::vector<std::string_view> order(all);
    // The expected names are put into table order first, so each case may list them in any order.
    std::erase_if(order, [&](std::string_view n) {
      return std::find(want.begin(), want.end(), n) == want.end();
    });
    EXPECT_EQ(kept, order);
  }
}

}  // namespace
}  // namespace orvinta::render
