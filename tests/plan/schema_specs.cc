#include "schema_specs.h"

#include <array>

namespace orvinta::plan::testing {

namespace {

constexpr std::array<NamedSpec, 17> kValid =
    {
        {
            {"bar sorted with tooltips",
             R"({"mark":"bar","title":"Sales by region","encoding":{"x":{"field":"region","type":"nominal","sort":"-y"},"y":{"field":"sum_sales","type":"quantitative"},"tooltip":[{"field":"region","type":"nominal"},{"field":"sum_sales","type":"quantitative","format":",.0f"}]}})"},
            {"stacked bar",
             R"({"mark":"bar","encoding":{"x":{"field":"month","type":"ordinal"},"y":{"field":"sum_sales","type":"quantitative","stack":"normalize"},"color":{"field":"region","type":"nominal"}}})"},
            {"line with timeUnit",
             R"({"mark":{"type":"line","point":true},"encoding":{"x":{"field":"date","type":"temporal","timeUnit":"yearmonth"},"y":{"field":"avg_price","type":"quantitative"}}})"},
            {"point with size and shape",
             R"({"mark":"point","encoding":{"x":{"field":"a","type":"quantitative","scale":{"zero":false}},"y":{"field":"b","type":"quantitative"},"size":{"field":"c","type":"quantitative"},"shape":{"field":"d","type":"nominal"}}})"},
            {"stacked area",
             R"({"mark":"area","encoding":{"x":{"field":"date","type":"temporal"},"y":{"field":"v","type":"quantitative","stack":true},"color":{"field":"g","type":"nominal","legend":{"title":"Group"}}}})"},
            {"donut",
             R"({"mark":{"type":"arc","innerRadius":50},"encoding":{"theta":{"field":"share","type":"quantitative","stack":true},"color":{"field":"cat","type":"nominal","sort":{"field":"share","order":"descending"}}},"view":{"stroke":null}})"},
            {"heatmap",
             R"({"mark":"rect","encoding":{"x":{"field":"a","type":"ordinal"},"y":{"field":"b","type":"ordinal"},"color":{"field":"v","type":"quantitative","scale":{"scheme":"blues"}}}})"},
            {"boxplot",
             R"({"mark":{"type":"boxplot","extent":1.5},"encoding":{"x":{"field":"g","type":"nominal"},"y":{"field":"v","type":"quantitative"}}})"},
            {"condition",
             R"({"mark":"bar","encoding":{"x":{"field":"a","type":"nominal"},"y":{"field":"b","type":"quantitative"},"color":{"condition":{"test":"datum.b > 0","value":"steelblue"},"value":"orange"}}})"},
            {"axes and config",
             R"({"mark":"line","width":600,"height":300,"encoding":{"x":{"field":"d","type":"temporal","axis":{"format":"%Y-%m","labelAngle":-45}},"y":{"field":"v","type":"quantitative","axis":{"title":"Value"}}},"config":{"axis":{"labelFontSize":12}}})"},
            {"title object and one tooltip",
             R"({"mark":"point","title":{"text":"T","subtitle":"s"},"encoding":{"x":{"field":"a","type":"quantitative"},"y":{"field":"b","type":"quantitative"},"tooltip":{"field":"c","type":"nominal"}}})"},
            {"sort list",
             R"({"mark":"bar","encoding":{"y":{"field":"c","type":"nominal","sort":["b","a"]},"x":{"field":"v","type":"quantitative","title":null}}})"},
            {"layer",
             R"({"layer":[{"mark":"bar"},{"mark":"rule"}],"encoding":{"x":{"field":"a","type":"nominal"},"y":{"field":"b","type":"quantitative"}}})"},
            {"schema and autosize", R"({"$schema":"https://vega.github.io/schema/vega-lite/v6.json","description":"d","autosize":{"type":"fit","contains":"padding"},"mark":"tick","encoding":{"x":{"field":"v","type":"quantitative","bin":true}}})"},
            {"params",
             R"({"params":[{"name":"p","select":"interval"}],"mark":"point","encoding":{"x":{"field":"a","type":"quantitative"}}})"},
            {"spec transform and channel aggregate",
             R"({"transform":[{"filter":"datum.a > 1"}],"mark":"bar","encoding":{"x":{"field":"a","type":"quantitative","aggregate":"sum"}}})"},
            {"expression",
             R"({"mark":"bar","encoding":{"x":{"field":"a","type":"nominal","axis":{"labelAngle":{"expr":"-45"}}}}})"},
        }};

// Rebuilds v node by node in pre-order, letting edit decide about each
// node below the root: keep it, drop it, or write something else.
enum class Edit { kKeep, kDrop, kReplace, kRename };

struct Rebuild {
  jsonx::ValueBuilder b{};
  size_t next = 0;
  size_t at;
  Edit edit;
  const jsonx::Value* with = nullptr;

  void value(const jsonx::Value& v, std::string_view key, bool member) {
    const size_t me = next++;
    const bool target = me == at;
    if (target && edit == Edit::kDrop) {
      next += countBelow(v);
      return;
    }
    if (member) {
      b.Key(target && edit == Edit::kRename ? std::string(key) + "_" : std::string(key));
    }
    if (target && edit == Edit::kReplace) {
      next += countBelow(v);
      b.Append(*with);
      return;
    }
    if (v.IsObject()) {
      b.BeginObject();
      for (const jsonx::Member& m : v.Members()) value(m.value, m.key, true);
      b.EndObject();
    } else if (v.IsArray()) {
      b.BeginArray();
      for (const jsonx::Value& e : v.Elements()) value(e, {}, false);
      b.EndArray();
    } else {
      b.Append(v);
    }
  }
  static size_t countBelow(const jsonx::Value& v) { return CountNodes(v) - 1; }
};

jsonx::Value rebuild(const jsonx::Value& v, size_t at, Edit edit, const jsonx::Value* with) {
  Rebuild r{.b = {}, .next = 0, .at = at, .edit = edit, .with = with};
  r.value(v, {}, false);
  return std::move(r.b).Finish();
}

}  // namespace

std::span<const NamedSpec> SchemaValidSpecs() { return kValid; }

std::string WithEmptyData(std::string_view spec) {
  std::string out = R"({"data":{"values":[]})";
  std::string_view rest = spec.substr(1);
  if (rest.find_first_not_of(" }") != std::string_view::npos) out += ",";
  out += rest;
  return out;
}

size_t CountNodes(const jsonx::Value& v) {
  size_t n = 1;
  if (v.IsObject()) {
    for (const jsonx::Member& m : v.Members()) n += CountNodes(m.value);
  } else if (v.IsArray()) {
    for (const jsonx::Value& e : v.Elements()) n += CountNodes(e);
  }
  return n;
}

jsonx::Value Replace(const jsonx::Value& v, size_t at, const jsonx::Value& with) {
  return rebuild(v, at, Edit::kReplace, &with);
}

jsonx::Value Drop(const jsonx::Value& v, size_t at) { return rebuild(v, at, Edit::kDrop, nullptr); }

jsonx::Value Rename(const jsonx::Value& v, size_t at) {
  return rebuild(v, at, Edit::kRename, nullptr);
}

}  // namespace orvinta::plan::testing
