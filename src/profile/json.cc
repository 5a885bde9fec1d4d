#include "jsonx/writer.h"
#include "parser/table.h"
#include "profile/profile.h"

namespace orvinta::profile {

namespace {

void optionalNumber(jsonx::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  w.Key(key);
  w.Double(*v);
}

void encodeColumn(jsonx::Writer& w, const ColumnProf& c) {
  w.BeginObject();
  w.Key("name");
  w.String(c.Name);
  w.Key("type");
  w.String(parser::TypeName(c.Type));
  w.Key("count");
  w.Int(c.Count);
  w.Key("nulls");
  w.Int(c.Nulls);
  w.Key("card");
  w.Int(c.Card);
  optionalNumber(w, "min", c.Min);
  optionalNumber(w, "max", c.Max);
  if (!c.Dates.empty()) {
    w.Key("dates");
    w.BeginArray();
    for (const std::string& d : c.Dates) w.String(d);
    w.EndArray();
  }
  if (!c.Top.empty()) {
    w.Key("top");
    w.BeginArray();
    for (const KV& kv : c.Top) {
      w.BeginObject();
      w.Key("v");
      w.String(kv.V);
      w.Key("n");
      w.Int(kv.N);
      w.EndObject();
    }
    w.EndArray();
  }
  optionalNumber(w, "mean", c.Mean);
  optionalNumber(w, "median", c.Median);
  optionalNumber(w, "q1", c.Q1);
  optionalNumber(w, "q3", c.Q3);
  optionalNumber(w, "stddev", c.StdDev);
  optionalNumber(w, "iqr", c.IQR);
  optionalNumber(w, "mad", c.MAD);
  if (c.TopComplete) {
    w.Key("top_complete");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace

void Encode(jsonx::Writer& w, const Profile& p) {
  w.BeginObject();
  w.Key("rows");
  w.Int(p.Rows);
  w.Key("cols");
  w.BeginArray();
  for (const ColumnProf& c : p.Columns) encodeColumn(w, c);
  w.EndArray();
  if (p.FullDuplicates != 0) {
    w.Key("full_duplicates");
    w.Int(p.FullDuplicates);
  }
  if (!p.MissingPatterns.empty()) {
    w.Key("missing_patterns");
    w.BeginArray();
    for (const MissingPattern& m : p.MissingPatterns) {
      w.BeginObject();
      w.Key("columns");
      w.BeginArray();
      for (const std::string& name : m.Columns) w.String(name);
      w.EndArray();
      w.Key("rows");
      w.Int(m.Rows);
      w.EndObject();
    }
    w.EndArray();
  }
  if (p.MissingPatternsOther != 0) {
    w.Key("missing_patterns_other");
    w.Int(p.MissingPatternsOther);
  }
  w.EndObject();
}

base::Expected<std::string> ToJSON(const Profile& p) {
  jsonx::Writer w;
  Encode(w, p);
  return std::move(w).Finish();
}

}  // namespace orvinta::profile
