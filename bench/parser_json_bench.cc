#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_util.h"
#include "parser/parse.h"

namespace {

constexpr int kRecords = 1000000;

// A JSON array of kRecords records of six keys (about 110 bytes each): an
// integer id, a region word, a decimal amount, a boolean, a date and a text
// that sometimes needs an escape; every fifth record lists its keys in
// another order and every seventh lacks the note.
const std::string& records() {
  static const std::string doc = [] {
    static const char* const kRegions[] = {"north", "south", "east", "west", "centre"};
    std::string s = "[\n";
    s.reserve(static_cast<size_t>(kRecords) * 112);
    for (int i = 0; i < kRecords; ++i) {
      std::string id = std::to_string(i);
      std::string amount = std::to_string(i % 9973) + "." + std::to_string(10 + i % 90);
      std::string date = "2024-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) +
                         "-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1);
      std::string note = i % 11 == 0 ? "line one\\nline two" : "order " + id;
      if (i % 5 == 4) {
        s += "{\"region\":\"" + std::string(kRegions[i % 5]) + "\",\"id\":" + id +
             ",\"amount\":" + amount + ",\"date\":\"" + date +
             "\",\"active\":" + (i % 3 == 0 ? "true" : "false");
      } else {
        s += "{\"id\":" + id + ",\"region\":\"" + kRegions[i % 5] + "\",\"amount\":" + amount +
             ",\"active\":" + (i % 3 == 0 ? "true" : "false") + ",\"date\":\"" + date + "\"";
      }
      if (i % 7 != 0) s += ",\"note\":\"" + note + "\"";
      s += i + 1 < kRecords ? "},\n" : "}\n";
    }
    s += "]\n";
    return s;
  }();
  return doc;
}

bool tableIsRight(const orvinta::parser::Table& t) {
  using orvinta::parser::Type;
  if (t.RowCount() != static_cast<size_t>(kRecords) || t.ColumnCount() != 6) return false;
  const char* names[] = {"id", "region", "amount", "active", "date", "note"};
  Type types[] = {Type::kNumber,  Type::kString, Type::kNumber,
                  Type::kBoolean, Type::kDate,   Type::kString};
  for (size_t c = 0; c < 6; ++c) {
    if (t.Columns()[c].Name != names[c] || t.Columns()[c].Type != types[c]) return false;
  }
  return t.At(123456, 0).Number() == 123456 && t.At(4, 1).Text() == "centre" &&
         t.At(0, 5).IsNull() && t.At(11, 5).Text() == "line one\nline two" &&
         t.At(1, 2).Number() == 1.11;
}

void BM_Parser_JSON(benchmark::State& state) {
  const std::string& doc = records();
  {
    auto t = orvinta::parser::Parse(doc, "json");
    if (!t || !tableIsRight(*t)) {
      state.SkipWithError(t ? "the table read back wrong" : t.error().Message().c_str());
      return;
    }
  }
  orvinta::bench::ResetPeakResident();
  for (auto _ : state) {
    state.PauseTiming();
    std::string input = doc;
    state.ResumeTiming();
    auto t = orvinta::parser::Parse(std::move(input), "json");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
  state.counters["input_bytes"] = static_cast<double>(doc.size());
  orvinta::bench::ReportPeakResident(state);
}
BENCHMARK(BM_Parser_JSON)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
