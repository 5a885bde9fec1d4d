#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench_util.h"
#include "jsonx/jsonx.h"

namespace {

constexpr size_t kTargetBytes = 110u << 20;

// A generated array of records of eleven members each: integers, decimals,
// texts with some escapes, booleans, nulls and small nested arrays.
struct Generated {
  std::string text;
  size_t records = 0;
};

const Generated& generated() {
  static const Generated g = [] {
    Generated out;
    out.text.reserve(kTargetBytes + 4096);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return state >> 33;
    };
    static const char* const kWords[] = {"alpha",
                                         "beta",
                                         "gamma",
                                         "delta",
                                         "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB4\xD0\xB0\xD0\xB6\xD0\xB8",
                                         "north",
                                         "south"};
    out.text += '[';
    while (out.text.size() < kTargetBytes) {
      if (out.records > 0) out.text += ',';
      uint64_t r = next();
      out.text += "{\"id\":";
      out.text += std::to_string(out.records);
      out.text += ",\"name\":\"";
      out.text += kWords[r % 7];
      out.text += ' ';
      out.text += std::to_string(r % 100000);
      if (r % 5 == 0) out.text += " \\\"quoted\\\"";
      out.text += "\",\"price\":";
      out.text += std::to_string(r % 100000 / 100);
      out.text += '.';
      out.text += std::to_string(10 + r % 90);
      out.text += ",\"qty\":";
      out.text += std::to_string(r % 1000);
      out.text += ",\"active\":";
      out.text += r % 3 == 0 ? "true" : "false";
      out.text += ",\"note\":";
      out.text += r % 4 == 0 ? "\"line\\nbreak\\t\\u00e9\"" : "null";
      out.text += ",\"tags\":[\"";
      out.text += kWords[(r >> 8) % 7];
      out.text += "\",\"";
      out.text += kWords[(r >> 12) % 7];
      out.text += "\"],\"ratio\":0.";
      out.text += std::to_string(r % 1000);
      out.text += ",\"region\":\"";
      out.text += kWords[(r >> 16) % 7];
      out.text += "\",\"dims\":[";
      out.text += std::to_string(r % 50);
      out.text += ".5,";
      out.text += std::to_string((r >> 4) % 200);
      out.text += ",1e-";
      out.text += std::to_string(1 + r % 9);
      out.text += "],\"updated\":\"2024-0";
      out.text += std::to_string(1 + r % 9);
      out.text += "-1";
      out.text += std::to_string(r % 10);
      out.text += "T12:00:00Z\"}";
      ++out.records;
    }
    out.text += ']';
    return out;
  }();
  return g;
}

void BM_Jsonx_ReadTree(benchmark::State& state) {
  const Generated& g = generated();
  std::string_view input = g.text;
  {
    auto v = orvinta::jsonx::ParseView(input);
    if (!v || v->Size() != g.records) {
      state.SkipWithError("the generated document does not read back");
      return;
    }
    orvinta::jsonx::Value last = (*v)[g.records - 1];
    auto id = last.Find("id");
    if (!id || id->NumberText() != std::to_string(g.records - 1) || last.Size() != 11) {
      state.SkipWithError("the last record does not read back");
      return;
    }
    state.counters["tree_to_input"] =
        static_cast<double>(v->TreeBytes()) / static_cast<double>(input.size());
  }
  orvinta::bench::ResetPeakResident();
  for (auto _ : state) {
    auto v = orvinta::jsonx::ParseView(input);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
  state.counters["input_bytes"] = static_cast<double>(input.size());
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Jsonx_ReadTree)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
