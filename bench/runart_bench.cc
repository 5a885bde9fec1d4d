#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>

#include "base/parallel.h"
#include "bench_util.h"
#include "generated_table.h"
#include "parser/parse.h"
#include "runart/runart.h"

namespace {

namespace runart = orvinta::runart;

// The generated CSV as the command parses it: numbers of a few decimals and
// short texts, the cells of the command's own artifact.
const orvinta::parser::Table& parsedCSV() {
  static const orvinta::parser::Table t = [] {
    auto parsed = orvinta::parser::Parse(orvinta::bench::SharedGeneratedCSV(), "csv");
    return parsed ? std::move(*parsed) : orvinta::parser::Table();
  }();
  return t;
}

// The artifact of a run over the generated table (or the parsed generated
// CSV): its dataset is by far the largest part.
runart::Artifact generatedArtifact(bool csv) {
  runart::Artifact a;
  a.CreatedAt = "2026-01-02T03:04:05Z";
  a.Tool = "Orvinta";
  a.Track = "visualization";
  a.Lang = "en";
  a.Input = runart::InputInfo{"generated.csv", "csv", std::string(64, '0'), 125'000'000};
  runart::DatasetRecord d;
  d.Name = "table";
  d.Table = csv ? parsedCSV() : orvinta::bench::SharedGeneratedTable();
  a.Datasets.push_back(std::move(d));
  a.Page = orvinta::plan::Page();
  a.Page->Title = "Generated";
  a.RunMeta = orvinta::render::RunMeta{"visualization", "heuristics (--no-llm)", "", "Orvinta", {}};
  return a;
}

// The artifact of the generated 1,000,000-row, 20-column table, encoded into
// a writer that discards its bytes, on the given number of threads (argument
// 0: the encoder of record, 1: the sequential reference writer; csv 1: the
// table parsed from the generated CSV, as the command writes it). Goals: at
// least 300 MB/s of artifact bytes on one thread, and on 8 cores faster than
// the disk takes them (about 0.5 GB/s); memory above the table a few row
// chunks per thread (peak_above_table).
void BM_Runart_Write(benchmark::State& state) {
  const bool reference = state.range(0) != 0;
  orvinta::base::ScopedThreadCount threads(static_cast<size_t>(state.range(1)));
  const runart::Artifact a = generatedArtifact(state.range(2) != 0);
  auto encode = [&](const orvinta::jsonx::Sink& sink) {
    return reference ? runart::internal::EncodeReference(a, sink) : runart::Encode(a, sink);
  };
  int64_t bytes = 0;
  {
    // Checked once before timing: the streamed text is Load's input.
    std::string head;
    auto ok = encode([&](std::string_view chunk) -> orvinta::base::Expected<void> {
      bytes += static_cast<int64_t>(chunk.size());
      if (head.size() < 4096) head.append(chunk.substr(0, 4096));
      return {};
    });
    if (!ok || !head.starts_with("{\n  \"format_version\": 1,") || bytes < 300'000'000) {
      state.SkipWithError(ok ? "unexpected artifact" : ok.error().Message().c_str());
      return;
    }
  }
  ::malloc_trim(0);
  orvinta::bench::ResetPeakResident();
  const int64_t before = orvinta::bench::PeakResidentBytes();
  for (auto _ : state) {
    int64_t n = 0;
    auto ok = encode([&n](std::string_view chunk) -> orvinta::base::Expected<void> {
      n += static_cast<int64_t>(chunk.size());
      return {};
    });
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["artifact_bytes"] = static_cast<double>(bytes);
  state.counters["peak_above_table"] =
      benchmark::Counter(static_cast<double>(orvinta::bench::PeakResidentBytes() - before),
                         benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Runart_Write)
    ->ArgNames({"reference", "threads", "csv"})
    ->Args({1, 1, 0})
    ->Args({0, 1, 0})
    ->Args({0, static_cast<int64_t>(orvinta::base::AvailableCores()), 0})
    ->Args({1, 1, 1})
    ->Args({0, 1, 1})
    ->Args({0, static_cast<int64_t>(orvinta::base::AvailableCores()), 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
