// The builders at their thresholds: the whole spec and transform of each
// plan, as JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "heuristics/internal/builders.h"
#include "jsonx/jsonx.h"
#include "transform/spec_json.h"

namespace orvinta::heuristics {
namespace {

// Builds a column profile from only the fields the builders read here; each top value is given a
// count of 1, so the cases vary only its text and rune length.
profile::ColumnProf col(std::string name, parser::Type type, int64_t card,
                        std::optional<double> min = std::nullopt,
                        std::optional<double> max = std::nullopt,
                        std::vector<std::string> top = {}) {
  profile::ColumnProf c;
  c.Name = std::move(name);
  c.Type = type;
  c.Card = card;
  c.Min = min;
  c.Max = max;
  for (std::string& v : top) c.Top.push_back(profile::KV{std::move(v), 1});
  return c;
}

// A string column named "K" of the given cardinality; its default top values "a" and "b" are
// short, so only the cases that pass a top list test long labels.
profile::ColumnProf text(int64_t card, std::vector<std::string> top = {"a", "b"}) {
  return col("K", parser::Type::kString, card, std::nullopt, std::nullopt, std::move(top));
}

// A number column "Revenue" of cardinality 50, whose Min and Max decide the pie cases: with
// text(6), measure(0, 5) gives a pie, while measure(-1, 5), measure(0, 0) or a missing bound gives
// bars.
profile::ColumnProf measure(std::optional<double> min, std::optional<double> max) {
  return col("Revenue", parser::Type::kNumber, 50, min, max);
}

// Dereferences p.Spec, so the plan must have a spec; a marshal error comes back as its message, so
// the comparison fails and shows that message.
std::string specJSON(const plan::Plan& p) {
  auto s = jsonx::Marshal(*p.Spec);
  return s ? *s : s.error().Message();
}

// Same as specJSON, for the plan's transform.
std::string transformJSON(const plan::Plan& p) {
  auto s = jsonx::Marshal(p.Transform);
  return s ? *s : s.error().Message();
}

// Spec pieces.
const std::string kCountY = R"("y":{"field":"count","type":"quantitative"})";
// The unsorted bar chart: categories on x in data order and the count on y, used when there are
// few categories.
const std::string kPlainCount = R"({"encoding":{"x":{"field":"K","type":"nominal"},)" + kCountY +
                                R"(},"mark":"bar","title":"Count by K"})";
// Groups by K and counts, with no sort and no limit.
const std::string kGroupCount = R"({"groupBy":["K"],"aggs":[{"op":"count"}]})";
// Counts per K, sorts by count descending, keeps 20 groups and folds the rest into an "other"
// group.
const std::string kTopNCount =
    R"({"groupBy":["K"],"aggs":[{"op":"count"}],"sort":[{"field":"count","desc":true}],)"
    R"("limit":20,"other":true})";
// The category axis, ordered by field f descending, so the largest bars come first.
std::string sortedK(const std::string& f) {
  return R"({"field":"K","sort":{"field":")" + f + R"(","order":"descending"},"type":"nominal"})";
}
std::string value(const std::string& f) {
  return R"({"field":")" + f + R"(","type":"quantitative"})";
}
// horizontal swaps the axes: bars("Count by K", "count", true) puts value("count") on x and
// sortedK("count") on y.
std::string bars(const std::string& title, const std::string& f, bool horizontal) {
  std::string enc = horizontal ? R"("x":)" + value(f) + R"(,"y":)" + sortedK(f)
                               : R"("x":)" + sortedK(f) + R"(,"y":)" + value(f);
  return R"({"encoding":{)" + enc + R"(},"mark":"bar","title":")" + title + R"("})";
}
std::string grouped(const std::string& agg) { return R"({"groupBy":["K"],"aggs":[)" + agg + "]}"; }
// The top-N form of grouped: agg, sorted by f descending, limited to 20, with the rest as "other".
std::string topN(const std::string& agg, const std::string& f) {
  return R"({"groupBy":["K"],"aggs":[)" + agg + R"(],"sort":[{"field":")" + f +
         R"(","desc":true}],"limit":20,"other":true})";
}

const std::string kSum = R"({"column":"Revenue","op":"sum"})";
const std::string kAvg = R"({"column":"Revenue","op":"avg"})";

// Each case sits on one side of a threshold: a count is plain up to Card 10, sorted and vertical
// from 11 to 30, and horizontal at 31; a sum turns horizontal at Card 10 only if a label has 16 or
// more runes, stays horizontal from 11 to 30, and at 31 becomes a vertical top-N even with a long
// label.
TEST(Builders, AtTheirThresholds) {
  // One rune over the long-label limit that LongLabels shows: 15 runes are short and 16 are long.
  const std::string sixteen = "abcdefghijklmnop";  // 16 runes
  const std::string fifteen = "abcdefghijklmno";
  // The length is measured in runes: 30 bytes but 15 runes, so this label stays short.
  const std::string cyrillic = "абвгдеёжзийклмн";  // 15 runes, 30 bytes
  // A NaN minimum fails every comparison, so it must block the pie just like a negative one.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    plan::Plan plan;
    std::string spec;
    std::string transform;
  } cases[] = {
      {"count, Card 10", topnBarCount(text(10)), kPlainCount, kGroupCount},
      {"count, Card 11", topnBarCount(text(11)), bars("Count by K", "count", false), kTopNCount},
      {"count, Card 30", topnBarCount(text(30)), bars("Count by K", "count", false), kTopNCount},
      {"count, Card 31", topnBarCount(text(31)), bars("Count by K", "count", true), kTopNCount},
      {"count ignores long labels", topnBarCount(text(3, {sixteen})), kPlainCount, kGroupCount},
      {"plain count bar", barCount("K"), kPlainCount, kGroupCount},

      {"pie", catNumber(text(6), measure(0, 5)),
       R"({"encoding":{"color":{"field":"K","type":"nominal"},"theta":)" + value("sum_Revenue") +
           R"(},"mark":"arc","title":"Sum of Revenue by K"})",
       grouped(kSum)},
      {"no pie: Max 0", catNumber(text(6), measure(0, 0)),
       bars("Sum of Revenue by K", "sum_Revenue", false), grouped(kSum)},
      {"no pie: Min absent", catNumber(text(6), measure(std::nullopt, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", false), grouped(kSum)},
      {"no pie: Max absent", catNumber(text(6), measure(0, std::nullopt)),
       bars("Sum of Revenue by K", "sum_Revenue", false), grouped(kSum)},
      {"no pie: Min -1", catNumber(text(6), measure(-1, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", false), grouped(kSum)},
      {"no pie: Min NaN", catNumber(text(6), measure(nan, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", false), grouped(kSum)},
      {"no pie: Card 7", catNumber(text(7), measure(0, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", false), grouped(kSum)},

      {"sum, Card 10, 16 runes", catNumber(text(10, {"a", sixteen}), measure(-1, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", true), grouped(kSum)},
      {"sum, Card 10, 15 runes", catNumber(text(10, {fifteen}), measure(-1, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", false), grouped(kSum)},
      {"sum, Card 10, 15 Cyrillic letters", catNumber(text(10, {cyrillic}), measure(-1, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", false), grouped(kSum)},
      {"sum, Card 11", catNumber(text(11), measure(-1, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", true), grouped(kSum)},
      {"sum, Card 30", catNumber(text(30), measure(-1, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", true), grouped(kSum)},
      {"sum, Card 31", catNumber(text(31, {sixteen}), measure(-1, 5)),
       bars("Sum of Revenue by K", "sum_Revenue", false), topN(kSum, "sum_Revenue")},
      {"average, small positive: never a pie", catAverage(text(3), measure(0, 5)),
       bars("Average of Revenue by K", "avg_Revenue", false), grouped(kAvg)},
      {"average, Card 10, 16 runes", catAverage(text(10, {sixteen}), measure(0, 5)),
       bars("Average of Revenue by K", "avg_Revenue", true), grouped(kAvg)},
      {"average, Card 11", catAverage(text(11), measure(0, 5)),
       bars("Average of Revenue by K", "avg_Revenue", true), grouped(kAvg)},
      {"average, Card 31", catAverage(text(31), measure(0, 5)),
       bars("Average of Revenue by K", "avg_Revenue", false), topN(kAvg, "avg_Revenue")},

      {"frequencies, Card 10", valueFrequencies(col("V", parser::Type::kNumber, 10)),
       R"({"encoding":{"x":{"field":"V","type":"ordinal"},)" + kCountY +
           R"(},"mark":"bar","title":"Count by V"})",
       R"({"groupBy":["V"],"aggs":[{"op":"count"}]})"},
      {"frequencies, Card 11", valueFrequencies(col("V", parser::Type::kNumber, 11)),
       R"({"encoding":{"x":{"field":"count","type":"quantitative"},)"
       R"("y":{"field":"V","type":"ordinal"}},"mark":"bar","title":"Count by V"})",
       R"({"groupBy":["V"],"aggs":[{"op":"count"}]})"},
      {"frequencies, Card 30", valueFrequencies(col("V", parser::Type::kNumber, 30)),
       R"({"encoding":{"x":{"field":"count","type":"quantitative"},)"
       R"("y":{"field":"V","type":"ordinal"}},"mark":"bar","title":"Count by V"})",
       R"({"groupBy":["V"],"aggs":[{"op":"count"}]})"},
      {"frequencies, Card 31", valueFrequencies(col("V", parser::Type::kNumber, 31)),
       R"({"encoding":{"x":{"field":"bin_V","type":"ordinal"},)" + kCountY +
           R"(},"mark":"bar","title":"Count by V"})",
       R"({"bin":{"column":"V","steps":20},"groupBy":["bin_V"],"aggs":[{"op":"count"}]})"},

      {"line by date", lineByDate("Day", sumAgg("Revenue"), "Sum of Revenue by Day"),
       R"({"encoding":{"x":{"field":"Day","type":"temporal"},"y":)" + value("sum_Revenue") +
           R"(},"mark":"line","title":"Sum of Revenue by Day"})",
       R"({"groupBy":["Day"],"aggs":[{"column":"Revenue","op":"sum"}],"sort":[{"field":"Day"}]})"},
      {"month sum", periodCut("Day", "Revenue", "sum", "month"),
       R"({"encoding":{"x":{"field":"Day","type":"ordinal"},"y":)" + value("sum_Revenue") +
           R"x(},"mark":"line","title":"sum of Revenue by month (Day)"})x",
       R"({"period":{"column":"Day","grain":"month"},"groupBy":["Day"],)"
       R"("aggs":[{"column":"Revenue","op":"sum"}]})"},
      {"month count", periodCut("Day", "", "count", "month"),
       R"({"encoding":{"x":{"field":"Day","type":"ordinal"},)" + kCountY +
           R"x(},"mark":"line","title":"Count by month (Day)"})x",
       R"({"period":{"column":"Day","grain":"month"},"groupBy":["Day"],"aggs":[{"op":"count"}]})"},
      {"scatter", scatter("Price", "Выручка"),
       R"({"encoding":{"x":{"field":"Price","type":"quantitative"},)"
       R"("y":{"field":"Выручка","type":"quantitative"}},"mark":"point","title":"Выручка vs Price"})",
       R"({"aggs":null})"},
  };
  // Both the spec and the transform must match byte for byte; the case name tags any failure.
  for (const Case& c : cases) {
    EXPECT_EQ(specJSON(c.plan), c.spec) << c.name;
    EXPECT_EQ(transformJSON(c.plan), c.transform) << c.name;
  }
}

// Dots and brackets would have a special meaning in a field path, yet they stay literal in both
// the field and the title.
TEST(Builders, NamesEnterUnescaped) {
  // Field references are escaped later, for the page; the builders keep the
  // names as they are, in titles and fields alike.
  plan::Plan p = barCount("a.b[0]");
  EXPECT_EQ(specJSON(p), R"({"encoding":{"x":{"field":"a.b[0]","type":"nominal"},)" + kCountY +
                             R"(},"mark":"bar","title":"Count by a.b[0]"})");
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The budget works out to 200 runes: "Average of " (11) + 180 + " by month" (9) = 200, unchanged;
// one rune more cuts the name to 179 runes plus "…", which is 200 again.
TEST(Builders, TitlesFitThePageTitleBudget) {
  // "…" stands for the ellipsis the shortened names end in.
  const std::string q180 = repeat("Q", 180);
  const std::string q300 = repeat("Q", 300);
  const std::string ya300 = repeat("я", 300);
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"180 runes of name: exactly the budget, unchanged",
       fitTitle({{"Average of "}, named(q180), {" by month"}}), "Average of " + q180 + " by month"},
      {"181 runes: one rune over", fitTitle({{"Average of "}, named(q180 + "Z"), {" by month"}}),
       "Average of " + repeat("Q", 179) + "\u2026 by month"},
      {"300 runes", fitTitle({{"Average of "}, named(q300), {" by month"}}),
       "Average of " + repeat("Q", 179) + "\u2026 by month"},
      {"a short name stays whole beside a long one",
       fitTitle({{"Sum of "}, named(q300), {" by "}, named("Region")}),
       "Sum of " + repeat("Q", 182) + "\u2026 by Region"},
      {"two long names share the room, the first taking the odd rune",
       fitTitle({{"Sum of "}, named(q300), {" by "}, named(repeat("R", 300))}),
       "Sum of " + repeat("Q", 94) + "\u2026 by " + repeat("R", 93) + "\u2026"},
      {"letters of two bytes are cut whole", fitTitle({{"Count by "}, named(ya300)}),
       "Count by " + repeat("я", 190) + "\u2026"},
  };
  // The exact text and the rune budget are checked apart, so a cut that misses the expected text
  // but still fits is told apart from one that overflows.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_LE(base::RuneCount(c.got), plan::kMaxTitleRunes) << c.name;
  }
}

// Each plan has a 300-rune name, so each title must be cut to exactly the budget, while every
// field reference in the spec keeps the whole name, prefix included.
TEST(Builders, LongNamesShortenTheTitleOnly) {
  const std::string k = repeat("K", 300);
  const std::string m = repeat("M", 300);
  profile::ColumnProf cat = col(k, parser::Type::kString, 3);
  profile::ColumnProf num = col(m, parser::Type::kNumber, 50, 0, 5);
  struct Case {
    plan::Plan plan;
    std::vector<std::string> fields;  // whole, as the spec names them
  } cases[] = {
      {barCount(k), {k}},
      {topnBarCount(col(k, parser::Type::kString, 40)), {k}},
      {catNumber(cat, num), {k, "sum_" + m}},
      {catAverage(cat, num), {k, "avg_" + m}},
      {periodCut(k, m, "avg", "month"), {k, "avg_" + m}},
      {periodCut(k, "", "count", "month"), {k}},
      {valueFrequencies(num), {"bin_" + m}},
      {valueFrequencies(col(m, parser::Type::kNumber, 5)), {m}},
      {scatter(k, m), {k, m}},
  };
  for (const Case& c : cases) {
    // Every builder here must set a "title" string; at would fail otherwise.
    const std::string title(c.plan.Spec->at("title").String());
    EXPECT_EQ(base::RuneCount(title), plan::kMaxTitleRunes) << title;
    const std::string spec = specJSON(c.plan);
    for (const std::string& f : c.fields) {
      // The whole quoted field reference must appear in the spec, which shows the name was not cut
      // there.
      EXPECT_NE(spec.find("\"field\":\"" + f + "\""), std::string::npos) << title;
    }
  }
}

// The empty list is short; 15 Cyrillic runes are short; one label of 16 runes (the last letter a
// Latin o) makes the column long even beside a short one.
TEST(Builders, LongLabels) {
  EXPECT_FALSE(longLabels(text(3, {})));
  EXPECT_FALSE(longLabels(text(3, {"абвгдеёжзийклмн"})));
  EXPECT_TRUE(longLabels(text(3, {"x", "абвгдеёжзийклмнo"})));
  // A value the profile shortened (23 runes and "…") is long.
  EXPECT_TRUE(longLabels(text(3, {"abcdefghijklmnopqrstuvw…"})));
}

// Equal inputs give equal JSON, yet the loop finds no top-level spec value of a that is Same as
// b's value under that key.
TEST(Builders, EveryCallBuildsNewValues) {
  plan::Plan a = catNumber(text(3), measure(0, 5));
  plan::Plan b = catNumber(text(3), measure(0, 5));
  EXPECT_EQ(specJSON(a), specJSON(b));
  for (const auto& [key, v] : *a.Spec) {
    EXPECT_FALSE(v.Same(b.Spec->at(key))) << key;
  }
}

// A signature is the group field, then op:column (the column is empty for a count), then
// period:grain:column when there is a period; the scatter groups nothing and gives "".
TEST(Builders, Signatures) {
  struct Case {
    plan::Plan plan;
    std::string sig;
  } cases[] = {
      {catNumber(text(40), measure(0, 1)), "K,sum:Revenue,"},
      {periodCut("Day", "Revenue", "sum", "month"), "Day,sum:Revenue,period:month:Day"},
      {periodCut("Day", "", "count", "month"), "Day,count:,period:month:Day"},
      {topnBarCount(text(40)), "K,count:,"},
      {barCount("K"), "K,count:,"},
      {valueFrequencies(col("V", parser::Type::kNumber, 40)), "bin_V,count:,"},
      {scatter("a", "b"), ""},
  };
  // Both top-N and plain count bars over K give "K,count:,", so the signature does not tell those
  // two apart.
  for (const Case& c : cases) EXPECT_EQ(groupBySig(c.plan), c.sig);
}

}  // namespace
}  // namespace orvinta::heuristics
