#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "generated_table.h"
#include "parser/parser.h"
#include "report/internal/state.h"
#include "report/report.h"

namespace {

namespace report = orvinta::report;

// A folder for the pages, removed at the end.
class tempDir {
 public:
  tempDir() {
    char tmpl[] = "/tmp/orvinta-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~tempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

report::Request request(const std::string& csv, const std::string& out, bool artifact) {
  report::Request req;
  req.Data = csv;
  req.Name = "generated.csv";
  req.NoLLM = true;
  req.NoRunArtifact = !artifact;
  req.Out = out;
  return req;
}

// One run without the model on the bytes of the generated 1,000,000-row,
// 20-column CSV (about 125 MB), from the input bytes to the written page,
// with the run artifact (Arg 1) or without (Arg 0). Goals without the
// artifact: under 1.5 s, and a peak memory (peak_per_input_byte: the
// first run's peak above what the process held before it, the input bytes
// handed over included, per input byte) under 2.5; with the artifact the
// same memory goal. page_size_ratio: the page of the whole file against the
// page of its first 100,000 rows (goal: within 5%).
void BM_Report_RunNoModel(benchmark::State& state) {
  const bool artifact = state.range(0) != 0;
  const std::string& csv = orvinta::bench::SharedGeneratedCSV();
  tempDir dir;
  const std::string out = dir.path() + "/page.html";
  static double peakPerByte[2] = {0, 0};
  static double sizeRatio = 0;
  {
    ::malloc_trim(0);  // what earlier benchmarks freed leaves the resident set
    orvinta::bench::ResetPeakResident();
    const int64_t before = orvinta::bench::PeakResidentBytes();
    auto res =
        report::Runner{}.Run(orvinta::base::Context::Background(), request(csv, out, artifact));
    if (!res || res->Origin != "heuristics (--no-llm)" || res->ArtifactPath.empty() == artifact) {
      state.SkipWithError(res ? "unexpected result" : res.error().Message().c_str());
      return;
    }
    peakPerByte[artifact] = static_cast<double>(orvinta::bench::PeakResidentBytes() - before) /
                            static_cast<double>(csv.size());
    const std::string head = orvinta::bench::GeneratedCSV(100'000);
    auto small =
        report::Runner{}.Run(orvinta::base::Context::Background(), request(head, out, false));
    if (!small) {
      state.SkipWithError(small.error().Message().c_str());
      return;
    }
    sizeRatio = static_cast<double>(res->ReportBytes) / static_cast<double>(small->ReportBytes);
  }
  for (auto _ : state) {
    state.PauseTiming();
    report::Request req = request(csv, out, artifact);  // the bytes as read from the file
    state.ResumeTiming();
    auto res = report::Runner{}.Run(orvinta::base::Context::Background(), std::move(req));
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
  state.counters["input_bytes"] = static_cast<double>(csv.size());
  state.counters["peak_per_input_byte"] = peakPerByte[artifact];
  state.counters["page_size_ratio"] = sizeRatio;
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Report_RunNoModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The table of the generated CSV, parsed once per process.
const orvinta::parser::Table& sharedCSVTable() {
  static const orvinta::parser::Table t = [] {
    auto parsed = orvinta::parser::Parse(orvinta::bench::SharedGeneratedCSV(), "csv");
    return parsed ? *parsed : orvinta::parser::Table();
  }();
  return t;
}

// The charts of the page built without the model, on the table of the
// generated 1,000,000-row CSV, as a run takes them: the heuristic page,
// which validates every candidate chart (each aggregates all rows), then
// the aggregated table of every section. Items: candidate charts. The
// counters validate_ms and aggregate_ms split the time of one iteration.
void BM_Report_HeuristicCharts(benchmark::State& state) {
  const orvinta::parser::Table& table = sharedCSVTable();
  const std::vector<orvinta::parser::Table> tables = {table};
  const std::vector<report::ExtractedDataset> extracted;
  const std::vector<orvinta::llm::DatasetRef> refs = report::tableRefs(tables, extracted);
  int64_t candidates = 0;
  std::chrono::duration<double, std::milli> validate{0}, aggregate{0};
  for (auto _ : state) {
    report::RunMeta meta;
    const auto start = std::chrono::steady_clock::now();
    auto hp = report::heuristicPage(tables, refs, &meta, {});
    const auto validated = std::chrono::steady_clock::now();
    if (!hp) {
      state.SkipWithError(hp.error().Message().c_str());
      return;
    }
    auto aggs = report::SectionAggs(hp->page, tables, refs, hp->aggregates);
    const auto done = std::chrono::steady_clock::now();
    if (!aggs || aggs->size() != hp->page.Sections.size()) {
      state.SkipWithError(aggs ? "one table per section expected" : aggs.error().Message().c_str());
      return;
    }
    validate += validated - start;
    aggregate += done - validated;
    candidates += static_cast<int64_t>(hp->page.Sections.size() + meta.Notes.size());
    benchmark::DoNotOptimize(aggs);
  }
  state.SetItemsProcessed(candidates);
  const double n = static_cast<double>(state.iterations());
  state.counters["validate_ms"] = validate.count() / n;
  state.counters["aggregate_ms"] = aggregate.count() / n;
}
BENCHMARK(BM_Report_HeuristicCharts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
