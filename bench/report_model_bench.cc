#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "bench_util.h"
#include "generated_table.h"
#include "jsonx/writer.h"
#include "report/report.h"
#include "report/seams.h"

namespace {

using namespace orvinta;

constexpr std::string_view kVizBriefSentence = "You are the visualization analyst of Orvinta.";

// A viz brief that inventories every column of the generated table, and a
// page with one chart of it.
constexpr std::string_view kVizBrief =
    R"({"domain":"orders \u2014 signs: order ids, amounts, quantities and shipping dates",)"
    R"("fields":[{"field":"id","role":"identifier"},{"field":"date","role":"date"},)"
    R"({"field":"region","role":"category"},{"field":"product","role":"category"},)"
    R"({"field":"paid","role":"boolean"},{"field":"amount","role":"number"},)"
    R"({"field":"qty","role":"number"},{"field":"price","role":"number"},)"
    R"({"field":"note","role":"text"},{"field":"ratio","role":"number"},)"
    R"({"field":"score","role":"number"},{"field":"discount","role":"number"},)"
    R"({"field":"city","role":"category"},{"field":"returned","role":"boolean"},)"
    R"({"field":"delta","role":"number"},{"field":"shipped","role":"date"},)"
    R"({"field":"code","role":"identifier"},{"field":"weight","role":"number"},)"
    R"({"field":"rating","role":"number"},{"field":"year","role":"number"}],)"
    R"("angles":[{"angle":"groups","plan":"bar of the amount by region"}]})";
constexpr std::string_view kPage =
    R"({"title":"Orders","overview":"Orders by their signs.",)"
    R"("sections":[{"heading":"Amount by region","text":"Sum of amount by region.",)"
    R"("dataset":"table","chart":{"spec":{"mark":"bar","encoding":{)"
    R"("x":{"field":"region","type":"nominal"},"y":{"field":"sum_amount","type":"quantitative"}}},)"
    R"("transform":{"groupBy":["region"],"aggs":[{"column":"amount","op":"sum"}]}}}]})";

std::string envelope(std::string_view content) {
  jsonx::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String("bench");
  w.Key("object");
  w.String("chat.completion");
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("index");
  w.Int(0);
  w.Key("message");
  w.BeginObject();
  w.Key("role");
  w.String("assistant");
  w.Key("content");
  w.String(content);
  w.EndObject();
  w.Key("finish_reason");
  w.String("stop");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return *std::move(w).Finish();
}

// A chat-completions service on 127.0.0.1 that answers at once: the viz
// brief to a viz-brief request, the page to any other. Request bodies are
// read in chunks and dropped, so the service holds none of them.
class instantModel {
 public:
  instantModel() : viz_(envelope(kVizBrief)), page_(envelope(kPage)) {
    srv_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
      bool viz = false;
      std::string head;
      size_t bytes = 0;
      reader([&](const char* data, size_t len) {
        if (head.size() < 4096) head.append(data, std::min(len, 4096 - head.size()));
        bytes += len;
        return true;
      });
      if (bytes > largest_) largest_ = bytes;
      viz = head.find(kVizBriefSentence) != std::string::npos;
      res.set_content(viz ? viz_ : page_, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~instantModel() {
    srv_.stop();
    thread_.join();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // The largest request body received so far, in bytes.
  size_t largestBody() const { return largest_; }

 private:
  std::string viz_;
  std::string page_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<size_t> largest_{0};
};

// One run of the visualization track on the generated 1,000,000-row,
// 20-column CSV with the options of BM_Report_RunNoModel (no run artifact):
// the viz brief and the page from a model that answers at once, then
// aggregation, rendering and writing. The same run without the model is
// measured beside it. Goals: time_vs_no_model at most 2; the peak above what
// the process held before the run (peak_above_start) higher than the
// no-model run's by at most one request body (extra_peak_per_request_body at
// most 1).
void BM_Report_RunVizTrack(benchmark::State& state) {
  const std::string& csv = bench::SharedGeneratedCSV();
  instantModel model;
  char tmpl[] = "/tmp/orvinta-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  llm::Resolved settings;
  settings.BaseURL = model.baseURL();
  settings.APIKey = "bench";
  settings.Model = "acme-analyst";
  report::Seams seams;
  seams.Settings = [&]() -> base::Expected<llm::Resolved> { return settings; };
  auto runOnce = [&](bool noLLM) {
    report::Request req;
    req.Data = csv;
    req.Name = "generated.csv";
    req.Out = dir + "/generated.html";
    req.NoLLM = noLLM;
    req.NoRunArtifact = true;
    return report::Runner{.Seams = &seams}.Run(base::Context::Background(), std::move(req));
  };
  // The first run of each kind, measured for its peak and its time.
  auto measured = [&](bool noLLM, int64_t& peak, double& seconds) {
    ::malloc_trim(0);
    bench::ResetPeakResident();
    const int64_t before = bench::PeakResidentBytes();
    const auto t0 = std::chrono::steady_clock::now();
    auto res = runOnce(noLLM);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak = bench::PeakResidentBytes() - before;
    return res;
  };
  int64_t modelPeak = 0;
  int64_t plainPeak = 0;
  double modelSeconds = 0;
  double plainSeconds = 0;
  auto check = measured(false, modelPeak, modelSeconds);
  if (!check) {
    state.SkipWithError(check.error().Message().c_str());
    return;
  }
  if (check->Origin != "llm" || check->Outcome.Status != "ok") {
    state.SkipWithError(("the page did not come from the model: " + check->Origin).c_str());
    return;
  }
  auto plain = measured(true, plainPeak, plainSeconds);
  if (!plain || plain->Origin != "heuristics (--no-llm)") {
    state.SkipWithError(plain ? "unexpected result without the model"
                              : plain.error().Message().c_str());
    return;
  }
  double loopSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = runOnce(false);
    loopSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(res);
  }
  for (int i = 0; i < 2; ++i) {  // the no-model time, best of the first and two more
    const auto t0 = std::chrono::steady_clock::now();
    auto res = runOnce(true);
    plainSeconds = std::min(
        plainSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(res);
  }
  const double body = static_cast<double>(model.largestBody());
  auto kib = [](double v) {
    return benchmark::Counter(v, benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
  };
  state.counters["request_body"] = kib(body);
  state.counters["peak_above_start"] = kib(static_cast<double>(modelPeak));
  state.counters["no_model_peak_above_start"] = kib(static_cast<double>(plainPeak));
  state.counters["extra_peak_per_request_body"] =
      body > 0 ? static_cast<double>(modelPeak - plainPeak) / body : 0;
  state.counters["no_model_ms"] = plainSeconds * 1000;
  state.counters["time_vs_no_model"] =
      loopSeconds / static_cast<double>(state.iterations()) / plainSeconds;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(csv.size()));
  std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_Report_RunVizTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
