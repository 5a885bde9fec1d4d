#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench_util.h"
#include "jsonx/value.h"
#include "mcpserver/jsonrpc.h"
#include "mcpserver/protocol.h"
#include "mcpserver/tool.h"

namespace {

constexpr size_t kContentBytes = 10u << 20;
constexpr size_t kPageBytes = 5u << 20;

// CSV rows as a JSON string body: every line break written as \n.
std::string inlineContentLiteral() {
  std::string s;
  s.reserve(kContentBytes + 64);
  s += "region,month,revenue,units\\n";
  uint64_t i = 0;
  while (s.size() < kContentBytes) {
    s += i % 3 == 0 ? "North" : "South";
    s += ",2024-";
    s += std::to_string(1 + i % 12);
    s += ',';
    s += std::to_string(1000 + i * 7 % 9000);
    s += ".5,";
    s += std::to_string(i % 97);
    s += "\\n";
    ++i;
  }
  return s;
}

// A page with the characters the writer escapes: quotes, <, > and &.
std::string page() {
  std::string s;
  s.reserve(kPageBytes + 128);
  s += "<!doctype html><html><head><style>body{font:14px sans-serif}</style></head><body>";
  uint64_t i = 0;
  while (s.size() < kPageBytes) {
    s += "<div class=\"kpi\" data-i=\"";
    s += std::to_string(i++);
    s += "\">Revenue &amp; units — выручка</div>\n";
  }
  s += "</body></html>";
  return s;
}

// The whole envelope of one call around its run: the tools/call line with
// 10 MiB of inline content read, its arguments checked and decoded (the
// content unescaped once), then the answer of a finished run with the 5 MiB
// page inline (the page moved, not copied, into the answer) written as the
// JSON-RPC response.
void BM_Mcpserver_CallEnvelope(benchmark::State& state) {
  using namespace orvinta::mcpserver;
  const std::string content = inlineContentLiteral();
  const std::string line =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"generate_report","arguments":{"source":{"kind":"inline","format":"csv","content":")" +
      content + R"("},"options":{"no_llm":true,"include_html":true}}}})";
  toolResult result;
  result.Status = "ok";
  result.Report = artifactRef{.URI = "file:///tmp/r/report.html",
                              .Path = "/tmp/r/report.html",
                              .MediaType = "text/html",
                              .Bytes = static_cast<int64_t>(kPageBytes)};
  result.RunArtifact = artifactRef{.URI = "file:///tmp/r/report.run.json",
                                   .Path = "/tmp/r/report.run.json",
                                   .MediaType = "application/json",
                                   .Bytes = 0};
  const std::string html = page();
  constexpr int64_t kInlineLimit = int64_t{8} << 20;

  auto once = [&](std::string pageCopy, size_t& contentBytes) -> std::string {
    auto m = readMessage(line);
    if (!m || m->kind != RPCKind::kRequest) return "";
    auto args = m->Param("arguments");
    if (!args || !*args) return "";
    auto params = readArguments(**args, false);
    if (!params) return "";
    contentBytes = params->Source.Content.size();
    ToolResult r = finishedCall(result, std::move(pageCopy), true, kInlineLimit);
    return encodeToolResult(m->id, r);
  };

  {  // Checked once before timing.
    size_t contentBytes = 0;
    std::string out = once(html, contentBytes);
    auto back = orvinta::jsonx::Parse(out);
    auto res = back ? back->Find("result") : std::nullopt;
    auto blocks = res ? res->Find("content") : std::nullopt;
    size_t breaks = 0;
    for (size_t i = content.find("\\n"); i != std::string::npos; i = content.find("\\n", i + 2)) {
      ++breaks;
    }
    if (contentBytes != content.size() - breaks || !blocks || blocks->Size() != 2 ||
        (*blocks)[1].Find("text")->String() != html) {
      state.SkipWithError("the call does not read or the answer does not read back");
      return;
    }
  }

  orvinta::bench::ResetPeakResident();
  size_t contentBytes = 0, outBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The run hands its page over; making it is not the envelope's work.
    std::string pageCopy = html;
    state.ResumeTiming();
    std::string out = once(std::move(pageCopy), contentBytes);
    outBytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(line.size() + html.size()));
  state.counters["content_bytes"] = static_cast<double>(contentBytes);
  state.counters["response_bytes"] = static_cast<double>(outBytes);
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Mcpserver_CallEnvelope)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
