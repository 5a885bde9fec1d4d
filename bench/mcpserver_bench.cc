#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench_util.h"
#include "jsonx/value.h"
#include "mcpserver/jsonrpc.h"
#include "mcpserver/protocol.h"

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

// One tools/call line with 10 MiB of inline content read (its arguments
// found as a view), and one result with a 5 MiB page written.
void BM_Mcpserver_CallEnvelope(benchmark::State& state) {
  const std::string content = inlineContentLiteral();
  const std::string line =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"generate_report","arguments":{"source":{"kind":"inline","format":"csv","content":")" +
      content + R"("},"options":{"no_llm":true,"include_html":true}}}})";
  orvinta::mcpserver::ToolResult result;
  result.text.push_back(R"({"status":"ok","report":{"uri":"file:///tmp/r/report.html"}})");
  result.text.push_back(page());

  {  // Checked once before timing.
    auto m = orvinta::mcpserver::readMessage(line);
    if (!m || m->kind != orvinta::mcpserver::RPCKind::kRequest) {
      state.SkipWithError("the call line does not read");
      return;
    }
    auto args = m->Param("arguments");
    if (!args || !*args || (*args)->size() < kContentBytes) {
      state.SkipWithError("the arguments are not found");
      return;
    }
    std::string out = orvinta::mcpserver::encodeToolResult("42", result);
    auto back = orvinta::jsonx::Parse(out);
    auto res = back ? back->Find("result") : std::nullopt;
    auto blocks = res ? res->Find("content") : std::nullopt;
    if (!blocks || blocks->Size() != 2 || (*blocks)[1].Find("text")->String() != result.text[1]) {
      state.SkipWithError("the result does not read back");
      return;
    }
  }

  orvinta::bench::ResetPeakResident();
  size_t argBytes = 0, outBytes = 0;
  for (auto _ : state) {
    auto m = orvinta::mcpserver::readMessage(line);
    argBytes = (*m->Param("arguments"))->size();
    std::string out = orvinta::mcpserver::encodeToolResult(m->id, result);
    outBytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(line.size() + result.text[1].size()));
  state.counters["arguments_bytes"] = static_cast<double>(argBytes);
  state.counters["response_bytes"] = static_cast<double>(outBytes);
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Mcpserver_CallEnvelope)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
