#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/number.h"
#include "bench_util.h"
#include "generated_table.h"
#include "jsonx/writer.h"
#include "report/internal/state.h"

namespace {

using namespace orvinta;

constexpr std::string_view kVizBriefSentence = "You are the visualization analyst of Orvinta.";

// A viz brief that inventories every column of the generated table, and a
// page with one chart of it.
constexpr std::string_view kVizBrief =
    R"({"domain":"orders \u2014 signs: order ids, prices, quantities and shipping dates",)"
    R"("fields":[{"field":"price","role":"number"},{"field":"qty","role":"number"},)"
    R"({"field":"amount","role":"number"},{"field":"discount_pct","role":"number"},)"
    R"({"field":"balance","role":"number"},{"field":"score","role":"number"},)"
    R"({"field":"order_date","role":"date"},{"field":"ship_date","role":"date"},)"
    R"({"field":"created_at","role":"date"},{"field":"region","role":"category"},)"
    R"({"field":"category","role":"category"},{"field":"city","role":"category"},)"
    R"({"field":"status","role":"category"},{"field":"segment","role":"category"},)"
    R"({"field":"paid","role":"boolean"},{"field":"returned","role":"boolean"},)"
    R"({"field":"vip","role":"boolean"},{"field":"comment","role":"text"},)"
    R"({"field":"customer","role":"identifier"},{"field":"order_id","role":"identifier"}],)"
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
      reader([&](const char* data, size_t len) {
        if (head.size() < 4096) head.append(data, std::min(len, 4096 - head.size()));
        return true;
      });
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

 private:
  std::string viz_;
  std::string page_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

// The generated table as CSV text.
std::string generatedCSV(size_t rows) {
  const parser::Table t = bench::GeneratedTable(rows);
  std::string out;
  for (size_t c = 0; c < t.ColumnCount(); ++c) {
    if (c > 0) out += ',';
    out += t.Columns()[c].Name;
  }
  out += '\n';
  for (size_t r = 0; r < t.RowCount(); ++r) {
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      if (c > 0) out += ',';
      const parser::Cell& cell = t.At(r, c);
      switch (cell.Kind()) {
        case parser::CellKind::kNull:
          break;
        case parser::CellKind::kNumber:
          out += base::FormatFloatPlain(cell.Number());
          break;
        case parser::CellKind::kBool:
          out += cell.Bool() ? "true" : "false";
          break;
        case parser::CellKind::kText:
          out += cell.Text();
          break;
      }
    }
    out += '\n';
  }
  return out;
}

// One run of the visualization track: the viz brief and the page from a
// model that answers at once, then aggregation, rendering and writing.
void BM_Report_RunVizTrack(benchmark::State& state) {
  const std::string csv = generatedCSV(static_cast<size_t>(state.range(0)));
  instantModel model;
  char tmpl[] = "/tmp/orvinta-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  llm::Resolved settings;
  settings.BaseURL = model.baseURL();
  settings.APIKey = "bench";
  settings.Model = "acme-analyst";
  report::runSteps steps = report::defaultSteps();
  steps.resolve = [&]() -> base::Expected<llm::Resolved> { return settings; };
  auto runOnce = [&]() {
    report::Request req;
    req.Data = csv;
    req.Name = "orders.csv";
    req.Out = dir + "/orders.html";
    return report::runWith(report::Runner{}, base::Context::Background(), std::move(req), steps);
  };
  auto check = runOnce();
  if (!check) {
    state.SkipWithError(check.error().Message().c_str());
    return;
  }
  if (check->Origin != "llm" || check->Outcome.Status != "ok") {
    state.SkipWithError(("the page did not come from the model: " + check->Origin).c_str());
    return;
  }
  bench::ResetPeakResident();
  for (auto _ : state) {
    auto res = runOnce();
    benchmark::DoNotOptimize(res);
  }
  bench::ReportPeakResident(state);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(csv.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_Report_RunVizTrack)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
