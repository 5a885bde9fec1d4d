// Chart specs, whole charts and pages from arbitrary JSON: the schema
// validator, chart validation and page validation may not crash, hang or
// leak; the two schema walks agree with each other, a refused value always
// names a fault, verdicts repeat exactly, where the value is shallow enough
// for it valijson reaches the same verdict, and downgrading causal facts
// twice changes nothing the second time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/assets.h"
#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/internal/chart.h"
#include "plan/plan.h"
#include "schema_reference.h"

namespace {

namespace plan = orvinta::plan;
namespace jsonx = orvinta::jsonx;
using orvinta::parser::Cell;
using orvinta::parser::Type;

// Nesting up to which valijson, which recurses without bound and tries
// every alternative, is asked too.
constexpr size_t kReferenceDepth = 12;

void require(bool ok) {
  if (!ok) std::abort();
}

const orvinta::parser::Table& table() {
  static const orvinta::parser::Table t = [] {
    orvinta::parser::TableBuilder b({{"region", Type::kString},
                                     {"month", Type::kDate},
                                     {"sales", Type::kNumber},
                                     {"a.b", Type::kNumber}});
    const char* regions[] = {"North", "South", "East", "North", "West"};
    const char* months[] = {"2024-01-05", "2024-02-10", "2024-01-20", "2024-03-01", "2024-03-09"};
    for (int i = 0; i < 5; ++i) {
      const Cell row[] = {Cell::Text(regions[i]), Cell::Text(months[i]), Cell::Number(i * 10 - 5),
                          Cell::Number(i)};
      b.AppendRow(row);
    }
    return b.Finish();
  }();
  return t;
}

const plan::testing::ReferenceSchema* reference() {
  static const plan::testing::ReferenceSchema* r = [] {
    auto doc = jsonx::ParseView(orvinta::assets::VegaLiteSchema());
    require(doc.has_value());
    std::string error;
    auto s = plan::testing::ReferenceSchema::Compile(*doc, &error);
    require(s.has_value());
    return new plan::testing::ReferenceSchema(std::move(*s));
  }();
  return r;
}

struct Shape {
  size_t depth = 0;
  bool repeatedKeys = false;
};

// How deep v nests, and whether an object repeats a key (which JSON leaves
// undefined and chart validation never hands over: it writes every spec
// from a map).
Shape shapeOf(const jsonx::Value& root) {
  Shape s;
  std::vector<std::pair<jsonx::Value, size_t>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto [v, d] = std::move(stack.back());
    stack.pop_back();
    s.depth = std::max(s.depth, d);
    if (v.IsObject()) {
      std::set<std::string_view> keys;
      for (const jsonx::Member& m : v.Members()) {
        if (!keys.insert(m.key).second) s.repeatedKeys = true;
        stack.push_back({m.value, d + 1});
      }
    } else if (v.IsArray()) {
      for (const jsonx::Value& e : v.Elements()) stack.push_back({e, d + 1});
    }
  }
  return s;
}

void checkSchema(const jsonx::Value& v) {
  const auto& schema = plan::internal::compiledSchema();
  require(schema.has_value());
  const plan::SchemaVerdict verdict = schema->Validate(v);
  const bool valid = schema->Valid(v);
  require(verdict.Ok() == valid);
  require(valid || !verdict.Text("spec").empty());
  require(schema->Validate(v).Text("spec") == verdict.Text("spec"));
  if (const Shape shape = shapeOf(v); shape.depth <= kReferenceDepth && !shape.repeatedKeys) {
    const std::optional<bool> theirs = reference()->Valid(v);
    require(!theirs.has_value() || *theirs == valid);
  }
}

void checkChart(const plan::Plan& chart) {
  auto first = plan::ValidateWithRoles(table(), chart, nullptr, nullptr);
  auto second = plan::ValidateWithRoles(table(), chart, nullptr, nullptr);
  require(first.has_value() == second.has_value());
  if (!first) {
    require(first.error().Message() == second.error().Message());
    if (auto list = plan::AsValidationErrors(first.error())) require(!list->Violations.empty());
  }
  if (chart.Spec) (void)plan::MarkName(*chart.Spec);
}

plan::PageRules analysisRules() {
  orvinta::results::Result r;
  r.ID = "share";
  r.Op = "ratio_of_sums";
  r.Available = true;
  r.Value = 0.3456;
  r.NTotal = 120;
  r.NValid = 118;
  plan::PageRules rules;
  rules.Evidence.emplace();
  (*rules.Evidence)[r.ID] = r;
  return rules;
}

void checkPage(std::string_view input) {
  plan::Page page;
  if (!jsonx::Unmarshal(input, page)) return;
  const std::vector<plan::NamedTable> tables = {{"sales", table(), std::nullopt, nullptr}};
  plan::PageRules visualization;
  visualization.VisualizationOnly = true;
  for (const plan::PageRules& rules : {visualization, analysisRules()}) {
    plan::Page p = page;
    (void)plan::DowngradeCausalFacts(p, rules);
    require(plan::DowngradeCausalFacts(p, rules) == 0);
    auto first = plan::ValidatePageInTrack(p, tables, rules);
    auto second = plan::ValidatePageInTrack(p, tables, rules);
    require(first.has_value() == second.has_value());
    if (!first) {
      require(plan::AsValidationErrors(first.error()).has_value());
      require(first.error().Message() == second.error().Message());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = jsonx::ParseView(input);
  if (!v) return 0;
  checkSchema(*v);
  if (v->IsObject()) {
    // The value as a spec, over the table as it is and grouped by region.
    plan::Plan chart;
    chart.Spec.emplace();
    for (const jsonx::Member& m : v->Members()) (*chart.Spec)[std::string(m.key)] = m.value;
    checkChart(chart);
    chart.Transform.GroupBy = {"region"};
    chart.Transform.Aggs = {{"sales", "sum", ""}};
    checkChart(chart);
  }
  // The value as a whole chart, transform block included.
  plan::Plan chart;
  if (jsonx::Unmarshal(input, chart)) checkChart(chart);
  checkPage(input);
  return 0;
}
