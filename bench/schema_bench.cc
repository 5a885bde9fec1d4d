#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "bench_util.h"
#include "jsonx/value.h"
#include "plan/internal/chart.h"
#include "plan/schema.h"

namespace {

namespace plan = orvinta::plan;
namespace jsonx = orvinta::jsonx;

// Chart specs as chart validation hands them to the schema: "data" injected,
// members in byte order.
constexpr std::string_view kTypicalSpecs[] = {
    R"({"data":{"values":[]},"encoding":{"tooltip":[{"field":"region","type":"nominal"},{"field":"sum_sales","format":",.0f","type":"quantitative"}],"x":{"field":"region","sort":"-y","type":"nominal"},"y":{"field":"sum_sales","type":"quantitative"}},"mark":"bar","title":"Sales by region"})",
    R"({"data":{"values":[]},"encoding":{"x":{"field":"month","timeUnit":"yearmonth","type":"temporal"},"y":{"axis":{"title":"Average price"},"field":"avg_price","type":"quantitative"}},"mark":{"point":true,"type":"line"},"title":"Price by month"})",
    R"({"data":{"values":[]},"encoding":{"color":{"field":"region","legend":{"title":"Region"},"type":"nominal"},"theta":{"field":"sum_sales","stack":true,"type":"quantitative"}},"mark":{"innerRadius":40,"type":"arc"},"view":{"stroke":null}})",
    R"({"data":{"values":[]},"encoding":{"color":{"field":"segment","type":"nominal"},"x":{"field":"price","scale":{"zero":false},"type":"quantitative"},"y":{"field":"sales","type":"quantitative"}},"height":300,"mark":"point","width":600})",
    R"({"data":{"values":[]},"encoding":{"color":{"field":"g","type":"nominal"},"x":{"field":"d","type":"temporal"},"y":{"field":"v","stack":true,"type":"quantitative"}},"mark":"area"})",
};

constexpr std::string_view kInvalidSpec =
    R"({"data":{"values":[]},"encoding":{"x":{"field":"region","type":"nominall"},"y":{"feild":"v","type":"quantitative"}},"mark":"bar"})";

std::vector<jsonx::Value> parsed(std::span<const std::string_view> texts) {
  std::vector<jsonx::Value> out;
  for (std::string_view t : texts) out.push_back(*jsonx::Parse(std::string(t)));
  return out;
}

void BM_Plan_SchemaCompile(benchmark::State& state) {
  auto first = plan::internal::compileSchema();
  if (!first || !first->Valid(*jsonx::Parse(std::string(kTypicalSpecs[0])))) {
    state.SkipWithError("the chart schema does not compile or refuses a valid spec");
    return;
  }
  orvinta::bench::ResetPeakResident();
  for (auto _ : state) {
    auto s = plan::internal::compileSchema();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(orvinta::assets::VegaLiteSchema().size()));
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Plan_SchemaCompile)->Unit(benchmark::kMillisecond);

void BM_Plan_SchemaValidate(benchmark::State& state) {
  const auto& schema = plan::internal::compiledSchema();
  const std::vector<jsonx::Value> specs = parsed(kTypicalSpecs);
  for (const jsonx::Value& s : specs) {
    if (!schema || !schema->Validate(s).Ok()) {
      state.SkipWithError("a typical spec is refused");
      return;
    }
  }
  for (auto _ : state) {
    for (const jsonx::Value& s : specs) {
      plan::SchemaVerdict v = schema->Validate(s);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * specs.size()));
}
BENCHMARK(BM_Plan_SchemaValidate)->Unit(benchmark::kMicrosecond);

// A refused spec also builds its faults and their message.
void BM_Plan_SchemaValidateRefused(benchmark::State& state) {
  const auto& schema = plan::internal::compiledSchema();
  const jsonx::Value spec = *jsonx::Parse(std::string(kInvalidSpec));
  if (!schema || schema->Validate(spec).Ok()) {
    state.SkipWithError("the invalid spec passes");
    return;
  }
  for (auto _ : state) {
    std::string text = schema->Validate(spec).Text("spec");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Plan_SchemaValidateRefused)->Unit(benchmark::kMicrosecond);

}  // namespace
