/*
 * Builds chart plans, each pairing a JSON chart spec (mark, title, an encoding of two channels)
 * with the transform that produces the rows it draws: group key, aggregate, and optionally sort,
 * limit, period or bin. The local helpers assemble channels, encodings and single-key grouped
 * plans. The public builders choose among bar, arc, line and point marks from a column's
 * cardinality, label lengths and value range. fitTitle shortens the column names in titles, and
 * groupBySig gives the key that BuildCutsWithRoles uses to drop repeated groupings.
 */
#include "heuristics/internal/builders.h"

#include <algorithm>
#include <vector>

#include "base/utf8.h"
#include "jsonx/value.h"

namespace orvinta::heuristics {

namespace {

using jsonx::Value;

// Op of a row count taken on a named column; valueChannel gives channels of this op
// kRowCountTitle.
constexpr std::string_view kCountValid = "count_valid";
// A single rune, so it fits within the cap counted for a cut name.
constexpr std::string_view kEllipsis = "\u2026";

// {"field": field, "type": type}, with {"sort": {"field": sortField,
// "order": "descending"}} when sortField is given and {"title": title} when
// title is.
Value channel(std::string_view field, std::string_view type, std::string_view sortField = {},
              std::string_view title = {}) {
  // The title key is written before sort, so the object's key order differs from the order in the
  // comment above.
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("field");
  b.String(field);
  b.Key("type");
  b.String(type);
  if (!title.empty()) {
    b.Key("title");
    b.String(title);
  }
  if (!sortField.empty()) {
    b.Key("sort");
    b.BeginObject();
    b.Key("field");
    b.String(sortField);
    b.Key("order");
    b.String("descending");
    b.EndObject();
  }
  b.EndObject();
  return std::move(b).Finish();
}

// The quantitative channel of an aggregate; a row count that is not named
// "count" (rowCount) is titled as one.
Value valueChannel(const transform::Agg& agg) {
  return channel(agg.Name(), "quantitative", {}, agg.Op == kCountValid ? kRowCountTitle : "");
}

// An encoding of two channels.
Value encoding(std::string_view k1, const Value& c1, std::string_view k2, const Value& c2) {
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key(k1);
  b.Append(c1);
  b.Key(k2);
  b.Append(c2);
  b.EndObject();
  return std::move(b).Finish();
}

plan::ChartSpec spec(std::string_view mark, std::string_view title, Value enc) {
  plan::ChartSpec s;
  s.emplace("mark", Value::String(mark));
  s.emplace("title", Value::String(title));
  s.emplace("encoding", std::move(enc));
  return s;
}

plan::Plan grouped(plan::ChartSpec s, std::string_view k, const transform::Agg& agg) {
  plan::Plan p;
  p.Spec = std::move(s);
  p.Transform.GroupBy.emplace_back(k);
  p.Transform.Aggs.push_back(agg);
  return p;
}

std::string join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

// The bars of a sum or an average by k.
plan::Plan valueBars(std::string_view title, const profile::ColumnProf& k,
                     const transform::Agg& agg) {
  // Above the uncut limit the groups are kept vertical but cut to the top kTopNGroups plus an
  // Other group. In the middle range they stay whole but turn horizontal. Only at low cardinality
  // does the label length decide the orientation.
  if (k.Card > kMaxUncutValueGroups) return barVariant(title, k.Name, false, true, agg);
  if (k.Card > kMaxVerticalValueGroups) return barVariant(title, k.Name, true, false, agg);
  return barVariant(title, k.Name, longLabels(k), false, agg);
}

transform::Agg aggOf(std::string_view column, std::string_view op) {
  transform::Agg a;
  a.Column = std::string(column);
  a.Op = std::string(op);
  return a;
}

}  // namespace

transform::Agg countAgg() { return aggOf({}, "count"); }
transform::Agg sumAgg(std::string_view measure) { return aggOf(measure, "sum"); }
transform::Agg avgAgg(std::string_view measure) { return aggOf(measure, "avg"); }

transform::Agg rowCount(std::string_view k) {
  transform::Agg count = countAgg();
  // When a plain count's output would be named k and so clash with the group key, k itself is
  // counted with count_valid instead.
  return count.Name() == k ? aggOf(k, kCountValid) : count;
}

std::string fitTitle(std::initializer_list<titlePiece> pieces) {
  std::string out;
  size_t total = 0, fixed = 0;
  std::vector<size_t> runes;
  for (const titlePiece& p : pieces) {
    const size_t n = base::RuneCount(p.text);
    runes.push_back(n);
    total += n;
    if (!p.name) fixed += n;
  }
  // Titles within the budget are joined unchanged.
  if (total <= plan::kMaxTitleRunes) {
    for (const titlePiece& p : pieces) out.append(p.text);
    return out;
  }
  // The room left by the literal pieces is shared out shortest name first:
  // a name within an even share of what is left keeps its whole length, and
  // the longer ones split the rest evenly, the earlier ones in the title
  // taking a rune of the remainder each.
  std::vector<size_t> order;
  for (size_t i = 0; i < runes.size(); ++i) {
    if (pieces.begin()[i].name) order.push_back(i);
  }
  // A stable sort keeps names of equal length in title order, so the later loop treats them
  // consistently.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return runes[a] < runes[b]; });
  // Literal pieces keep cap equal to their own length, so only name pieces are ever cut.
  std::vector<size_t> cap(runes);
  size_t room = plan::kMaxTitleRunes > fixed ? plan::kMaxTitleRunes - fixed : 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t left = order.size() - k;
    // Example: with room 20 and names of 4, 15 and 12 runes in that order, 4 fits within 20/3 and
    // leaves 16. Then 12 exceeds 16/2, so both the 15- and 12-rune names get a cap of 8. With room
    // 17 instead, the earlier 15-rune name would get 9.
    if (runes[order[k]] <= room / left) {
      room -= runes[order[k]];
      continue;
    }
    std::vector<size_t> cut(order.begin() + static_cast<ptrdiff_t>(k), order.end());
    // Sorting by index gives the remainder runes to the earliest names in the title.
    std::sort(cut.begin(), cut.end());
    for (size_t j = 0; j < cut.size(); ++j) {
      cap[cut[j]] = room / left + (j < room % left ? 1 : 0);
    }
    break;
  }
  for (size_t i = 0; i < runes.size(); ++i) {
    const std::string_view text = pieces.begin()[i].text;
    if (cap[i] >= runes[i]) {
      out.append(text);
      continue;
    }
    // At least the ellipsis, should the literal pieces ever fill the budget.
    out.append(base::CutRunes(text, cap[i] > 0 ? cap[i] - 1 : 0)).append(kEllipsis);
  }
  return out;
}

plan::Plan barCount(std::string_view k, const transform::Agg& count) {
  return grouped(spec("bar", fitTitle({{"Count by "}, named(k)}),
                      encoding("x", channel(k, "nominal"), "y", valueChannel(count))),
                 k, count);
}

plan::Plan barVariant(std::string_view title, std::string_view k, bool horizontal, bool topN,
                      const transform::Agg& agg) {
  const std::string f = agg.Name();
  // Categories are ordered by the aggregate's output field, largest first.
  Value category = channel(k, "nominal", f);
  Value value = valueChannel(agg);
  Value enc =
      horizontal ? encoding("x", value, "y", category) : encoding("x", category, "y", value);
  plan::Plan p = grouped(spec("bar", title, std::move(enc)), k, agg);
  // Sorting and limiting the transform as well keeps only the largest groups; Other folds the rest
  // into one group.
  if (topN) {
    p.Transform.Sort.push_back(transform::SortRule{.Field = f, .Desc = true});
    p.Transform.Limit = kTopNGroups;
    p.Transform.Other = true;
  }
  return p;
}

plan::Plan topnBarCount(const profile::ColumnProf& k, const transform::Agg& count) {
  // Low cardinality draws every group as a plain vertical bar with no cut.
  if (k.Card <= kMaxPlainCountGroups) return barCount(k.Name, count);
  const bool horizontal = k.Card > kMaxVerticalCountGroups;
  return barVariant(fitTitle({{"Count by "}, named(k.Name)}), k.Name, horizontal, true, count);
}

plan::Plan catNumber(const profile::ColumnProf& k, const profile::ColumnProf& m) {
  transform::Agg agg = sumAgg(m.Name);
  std::string title = fitTitle({{"Sum of "}, named(m.Name), {" by "}, named(k.Name)});
  // A NaN bound fails both comparisons.
  const bool pie = k.Card <= kMaxPieGroups && m.Min && *m.Min >= 0 && m.Max && *m.Max > 0;
  if (!pie) return valueBars(title, k, agg);
  return grouped(
      spec("arc", title, encoding("theta", valueChannel(agg), "color", channel(k.Name, "nominal"))),
      k.Name, agg);
}

plan::Plan catAverage(const profile::ColumnProf& k, const profile::ColumnProf& m) {
  return valueBars(fitTitle({{"Average of "}, named(m.Name), {" by "}, named(k.Name)}), k,
                   avgAgg(m.Name));
}

bool longLabels(const profile::ColumnProf& k) {
  for (const profile::KV& kv : k.Top) {
    // One long label among the top values is enough to turn the bars horizontal.
    if (base::RuneCount(kv.V) > kMaxShortLabelRunes) return true;
  }
  return false;
}

plan::Plan lineByDate(std::string_view t, const transform::Agg& agg, std::string_view title) {
  plan::Plan p = grouped(
      spec("line", title, encoding("x", channel(t, "temporal"), "y", valueChannel(agg))), t, agg);
  // Sorting on the date column draws the line through the points in date order.
  p.Transform.Sort.push_back(transform::SortRule{.Field = std::string(t)});
  return p;
}

plan::Plan periodCut(std::string_view t, std::string_view measure, std::string_view op,
                     std::string_view grain) {
  transform::Agg agg = aggOf(measure, op);
  // An empty measure means the aggregate is a plain count.
  std::string title =
      measure.empty()
          ? fitTitle({{"Count by "}, {grain}, {" ("}, named(t), {")"}})
          : fitTitle({{op}, {" of "}, named(measure), {" by "}, {grain}, {" ("}, named(t), {")"}});
  plan::Plan p = grouped(
      spec("line", title, encoding("x", channel(t, "ordinal"), "y", valueChannel(agg))), t, agg);
  p.Transform.Period = transform::Period{.Column = std::string(t), .Grain = std::string(grain)};
  return p;
}

plan::Plan valueFrequencies(const profile::ColumnProf& v) {
  std::string title = fitTitle({{"Count by "}, named(v.Name)});
  // Many distinct values are bucketed into kFrequencyBins bins under a bin_-prefixed column, and
  // that column is the group key.
  if (v.Card > kMaxUnbinnedValues) {
    std::string bin = join("bin_", v.Name);
    // rowCount keeps the count's output name apart from the bin column's name.
    transform::Agg agg = rowCount(bin);
    plan::Plan p =
        grouped(spec("bar", title, encoding("x", channel(bin, "ordinal"), "y", valueChannel(agg))),
                bin, agg);
    transform::Bin b;
    b.Column = v.Name;
    b.Steps = kFrequencyBins;
    p.Transform.Bin = std::move(b);
    return p;
  }
  transform::Agg agg = rowCount(v.Name);
  Value values = channel(v.Name, "ordinal");
  Value counts = valueChannel(agg);
  // Many distinct values put the values on the y axis as horizontal bars.
  Value enc = v.Card > kMaxVerticalFrequencyValues ? encoding("x", counts, "y", values)
                                                   : encoding("x", values, "y", counts);
  return grouped(spec("bar", title, std::move(enc)), v.Name, agg);
}

plan::Plan scatter(std::string_view x, std::string_view y) {
  // The transform is left empty, so every row is plotted as its own point.
  plan::Plan p;
  p.Spec = spec("point", fitTitle({named(y), {" vs "}, named(x)}),
                encoding("x", channel(x, "quantitative"), "y", channel(y, "quantitative")));
  return p;
}

std::string groupBySig(const plan::Plan& p) {
  const transform::Spec& t = p.Transform;
  std::string sig;
  // Example: a group by Date with a sum of Sales and a month period gives
  // "Date,sum:Sales,period:month:Date". Mark, sort, limit and bin are left out, so plans differing
  // only in those share a signature.
  for (const std::string& g : t.GroupBy) sig.append(g).push_back(',');
  for (const transform::Agg& a : t.Aggs)
    sig.append(a.Op).append(":").append(a.Column).push_back(',');
  if (t.Period) sig.append("period:").append(t.Period->Grain).append(":").append(t.Period->Column);
  return sig;
}

}  // namespace orvinta::heuristics
