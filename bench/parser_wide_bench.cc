// What a table's width and a document's merges cost the readers: a header of
// 300,000 names without rows, and a YAML document whose 100,000 records each
// merge one 1,000-key anchor, which the cell bound refuses.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_util.h"
#include "parser/parse.h"

namespace {

constexpr size_t kWideColumns = 300000;
constexpr size_t kBombKeys = 1000;
constexpr size_t kBombRecords = 100000;

// "c0,c1,...,c299999\n": 2.3 MB.
const std::string& wideHeader() {
  static const std::string text = [] {
    std::string s;
    for (size_t i = 0; i < kWideColumns; ++i) {
      if (i > 0) s += ',';
      s += 'c';
      s += std::to_string(i);
    }
    return s += '\n';
  }();
  return text;
}

// The anchor's 1,000 keys as the first record, then records that merge it
// after a name of their own: 2.6 MB.
const std::string& mergeBomb() {
  static const std::string text = [] {
    std::string s = "- &a\n";
    for (size_t k = 0; k < kBombKeys; ++k) s += "  key" + std::to_string(k) + ": 1\n";
    for (size_t r = 1; r < kBombRecords; ++r) {
      s += "- name: record" + std::to_string(r) + "\n  <<: *a\n";
    }
    return s;
  }();
  return text;
}

// Times parses of a fresh copy of text each (the copy untimed), with the
// items, bytes and peak memory of the run.
void timeParses(benchmark::State& state, const std::string& text, std::string_view format,
                size_t items) {
  orvinta::bench::ResetPeakResident();
  for (auto _ : state) {
    state.PauseTiming();
    std::string input = text;
    state.ResumeTiming();
    auto t = orvinta::parser::Parse(std::move(input), format);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
  orvinta::bench::ReportPeakResident(state);
}

// The 300,000-column header through the parser as the run reads it (goal
// of the whole command: under 2 s and 300 MiB; see BM_Cli_RunWideHeader).
void BM_Parser_WideHeader(benchmark::State& state) {
  const std::string& text = wideHeader();
  {
    auto t = orvinta::parser::Parse(text, "csv");
    if (!t || t->ColumnCount() != kWideColumns || t->RowCount() != 0 ||
        t->Columns()[kWideColumns - 1].Name != "c299999" ||
        t->Columns()[kWideColumns - 1].Type != orvinta::parser::Type::kString) {
      state.SkipWithError(t ? "the header read back wrong" : t.error().Message().c_str());
      return;
    }
  }
  timeParses(state, text, "csv", kWideColumns);
}
BENCHMARK(BM_Parser_WideHeader)->Unit(benchmark::kMillisecond)->UseRealTime();

// The merge bomb up to its refusal (goal: under 1 s).
void BM_Parser_YamlMergeBomb(benchmark::State& state) {
  const std::string& text = mergeBomb();
  const std::string want = "parser: yaml: table too large: more than " +
                           std::to_string(std::max<size_t>(size_t{1} << 22, 4 * text.size())) +
                           " cells — the records have too few keys in common";
  {
    auto t = orvinta::parser::Parse(text, "yaml");
    if (t || t.error().Message() != want) {
      state.SkipWithError(t ? "the merge bomb was read" : t.error().Message().c_str());
      return;
    }
  }
  timeParses(state, text, "yaml", kBombRecords);
}
BENCHMARK(BM_Parser_YamlMergeBomb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
