#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "bench_util.h"
#include "mcpserver/errors.h"
#include "mcpserver/fetch.h"

namespace {

using namespace orvinta;

constexpr int64_t kLimit = int64_t{10} << 20;    // the server's default size limit
constexpr size_t kStreamed = size_t{100} << 20;  // what the oversized source would send
constexpr size_t kChunk = size_t{64} << 10;

// A loopback server with a 10 MiB body under a length and an endless-looking
// 100 MB stream without one.
class benchServer {
 public:
  benchServer() : body_(static_cast<size_t>(kLimit), 'x'), block_(kChunk, 'y') {
    srv_.Get("/exact.csv", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "text/csv",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(body_.data() + offset, length);
                               });
    });
    srv_.Get("/stream.csv", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/csv", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= kStreamed) {
          sink.done();
          return true;
        }
        return sink.write(block_.data(), std::min(kChunk, kStreamed - offset));
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~benchServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string body_;
  std::string block_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

mcpserver::fetchLimits limits() {
  return mcpserver::fetchLimits{.MaxBytes = kLimit, .Timeout = std::chrono::seconds(60)};
}

// A 10 MiB source fetched whole.
void BM_Mcpserver_Fetch(benchmark::State& state) {
  benchServer server;
  mcpserver::fetchClient client = mcpserver::newFetchClient(false, 5);
  const std::string url = server.url("/exact.csv");
  auto check = mcpserver::fetchSource(base::Context::Background(), client, url, limits());
  if (!check || check->Body.size() != static_cast<size_t>(kLimit)) {
    state.SkipWithError(check ? "short body" : check.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = mcpserver::fetchSource(base::Context::Background(), client, url, limits());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * kLimit);
}
BENCHMARK(BM_Mcpserver_Fetch)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 100 MB stream without a length, refused once it passes the 10 MiB limit.
void BM_Mcpserver_FetchOversize(benchmark::State& state) {
  benchServer server;
  mcpserver::fetchClient client = mcpserver::newFetchClient(false, 5);
  const std::string url = server.url("/stream.csv");
  // From before the first fetch: memory a fetch keeps for reuse counts too.
  orvinta::bench::ResetPeakResident();
  const int64_t before = orvinta::bench::PeakResidentBytes();
  auto check = mcpserver::fetchSource(base::Context::Background(), client, url, limits());
  const mcpserver::Error* e = check ? nullptr : mcpserver::AsToolError(check.error());
  if (e == nullptr || e->Code != mcpserver::Code::kSourceTooLarge) {
    state.SkipWithError("the oversized stream was not refused as too large");
    return;
  }
  for (auto _ : state) {
    auto got = mcpserver::fetchSource(base::Context::Background(), client, url, limits());
    benchmark::DoNotOptimize(got);
  }
  const int64_t growth = orvinta::bench::PeakResidentBytes() - before;
  state.counters["peak_rss_growth"] =
      benchmark::Counter(static_cast<double>(growth), benchmark::Counter::kDefaults,
                         benchmark::Counter::OneK::kIs1024);
  state.counters["limit_bytes"] =
      benchmark::Counter(static_cast<double>(kLimit), benchmark::Counter::kDefaults,
                         benchmark::Counter::OneK::kIs1024);
}
BENCHMARK(BM_Mcpserver_FetchOversize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
