#include "heuristics/internal/builders.h"
#include "base/utf8.h"
#include "jsonx/value.h"

namespace orvinta::heuristics {

namespace {

using jsonx::Value;

// {"field": field, "type": type}, with {"sort": {"field": sortField,
// "order": "descending"}} when sortField is given.
Value channel(std::string_view field, std::string_view type, std::string_view sortField = {}) {
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("field");
  b.String(field);
  b.Key("type");
  b.String(type);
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

std::string join(std::string_view a, std::string_view b, std::string_view c = {},
                 std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

// The bars of a sum or an average by k.
plan::Plan valueBars(std::string_view title, const profile::ColumnProf& k,
                     const transform::Agg& agg) {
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

plan::Plan barCount(std::string_view k) {
  transform::Agg agg = countAgg();
  return grouped(
      spec("bar", join("Count by ", k),
           encoding("x", channel(k, "nominal"), "y", channel(agg.Name(), "quantitative"))),
      k, agg);
}

plan::Plan barVariant(std::string_view title, std::string_view k, bool horizontal, bool topN,
                      const transform::Agg& agg) {
  const std::string f = agg.Name();
  Value category = channel(k, "nominal", f);
  Value value = channel(f, "quantitative");
  Value enc =
      horizontal ? encoding("x", value, "y", category) : encoding("x", category, "y", value);
  plan::Plan p = grouped(spec("bar", title, std::move(enc)), k, agg);
  if (topN) {
    p.Transform.Sort.push_back(transform::SortRule{.Field = f, .Desc = true});
    p.Transform.Limit = kTopNGroups;
    p.Transform.Other = true;
  }
  return p;
}

plan::Plan topnBarCount(const profile::ColumnProf& k) {
  if (k.Card <= kMaxPlainCountGroups) return barCount(k.Name);
  const bool horizontal = k.Card > kMaxVerticalCountGroups;
  return barVariant(join("Count by ", k.Name), k.Name, horizontal, true, countAgg());
}

plan::Plan catNumber(const profile::ColumnProf& k, const profile::ColumnProf& m) {
  transform::Agg agg = sumAgg(m.Name);
  std::string title = join("Sum of ", m.Name, " by ", k.Name);
  // A NaN bound fails both comparisons.
  const bool pie = k.Card <= kMaxPieGroups && m.Min && *m.Min >= 0 && m.Max && *m.Max > 0;
  if (!pie) return valueBars(title, k, agg);
  return grouped(spec("arc", title,
                      encoding("theta", channel(agg.Name(), "quantitative"), "color",
                               channel(k.Name, "nominal"))),
                 k.Name, agg);
}

plan::Plan catAverage(const profile::ColumnProf& k, const profile::ColumnProf& m) {
  return valueBars(join("Average of ", m.Name, " by ", k.Name), k, avgAgg(m.Name));
}

bool longLabels(const profile::ColumnProf& k) {
  for (const profile::KV& kv : k.Top) {
    if (base::RuneCount(kv.V) > kMaxShortLabelRunes) return true;
  }
  return false;
}

plan::Plan lineByDate(std::string_view t, const transform::Agg& agg, std::string_view title) {
  plan::Plan p =
      grouped(spec("line", title,
                   encoding("x", channel(t, "temporal"), "y", channel(agg.Name(), "quantitative"))),
              t, agg);
  p.Transform.Sort.push_back(transform::SortRule{.Field = std::string(t)});
  return p;
}

plan::Plan periodCut(std::string_view t, std::string_view measure, std::string_view op,
                     std::string_view grain) {
  transform::Agg agg = aggOf(measure, op);
  std::string title =
      measure.empty() ? join("Count by ", grain) : join(op, " of ", measure, join(" by ", grain));
  title.append(" (").append(t).append(")");
  plan::Plan p =
      grouped(spec("line", title,
                   encoding("x", channel(t, "ordinal"), "y", channel(agg.Name(), "quantitative"))),
              t, agg);
  p.Transform.Period = transform::Period{.Column = std::string(t), .Grain = std::string(grain)};
  return p;
}

plan::Plan valueFrequencies(const profile::ColumnProf& v) {
  transform::Agg agg = countAgg();
  std::string title = join("Count by ", v.Name);
  if (v.Card > kMaxUnbinnedValues) {
    std::string bin = join("bin_", v.Name);
    plan::Plan p = grouped(
        spec("bar", title,
             encoding("x", channel(bin, "ordinal"), "y", channel(agg.Name(), "quantitative"))),
        bin, agg);
    transform::Bin b;
    b.Column = v.Name;
    b.Steps = kFrequencyBins;
    p.Transform.Bin = std::move(b);
    return p;
  }
  Value values = channel(v.Name, "ordinal");
  Value counts = channel(agg.Name(), "quantitative");
  Value enc = v.Card > kMaxVerticalFrequencyValues ? encoding("x", counts, "y", values)
                                                   : encoding("x", values, "y", counts);
  return grouped(spec("bar", title, std::move(enc)), v.Name, agg);
}

plan::Plan scatter(std::string_view x, std::string_view y) {
  plan::Plan p;
  p.Spec = spec("point", join(y, " vs ", x),
                encoding("x", channel(x, "quantitative"), "y", channel(y, "quantitative")));
  return p;
}

std::string groupBySig(const plan::Plan& p) {
  const transform::Spec& t = p.Transform;
  std::string sig;
  for (const std::string& g : t.GroupBy) sig.append(g).push_back(',');
  for (const transform::Agg& a : t.Aggs)
    sig.append(a.Op).append(":").append(a.Column).push_back(',');
  if (t.Period) sig.append("period:").append(t.Period->Grain).append(":").append(t.Period->Column);
  return sig;
}

}  // namespace orvinta::heuristics
