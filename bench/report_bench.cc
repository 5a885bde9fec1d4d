#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bench_util.h"
#include "generated_table.h"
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

}  // namespace
