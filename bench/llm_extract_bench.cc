#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "llm/internal/extract.h"

namespace {

namespace ix = orvinta::llm::internal;

// A log of rows lines, each with a store, a day and two numbers, and the
// reply that extracts every line as one row with its line as source.
struct Fixture {
  std::string text;
  std::string reply;
};

Fixture makeFixture(int rows) {
  Fixture f;
  f.text = "Журнал продаж за квартал.\n";
  f.reply = R"({"datasets":[{"name":"sales","entity_column":"store","period_column":"day",)"
            R"("columns":[{"name":"store","type":"string"},{"name":"day","type":"date"},)"
            R"({"name":"revenue","type":"number","unit":"руб."},{"name":"units","type":"number"}],)"
            R"("rows":[)";
  char line[160];
  char row[320];
  for (int i = 0; i < rows; ++i) {
    const int day = i % 28 + 1, month = i / 28 % 12 + 1, thousands = 1000 + i * 7;
    const int units = i % 500 + 1;
    std::snprintf(line, sizeof line, "Магазин №%d, %02d.%02d.2024: выручка %d,5 тыс. руб., %d шт.",
                  i, day, month, thousands, units);
    f.text += line;
    f.text += "\n";
    std::snprintf(row, sizeof row,
                  R"(%s{"values":["Магазин №%d","2024-%02d-%02d",%d500,%d],"source":"%s"})",
                  i > 0 ? "," : "", i, month, day, thousands, units, line);
    f.reply += row;
  }
  f.reply += "]}]}";
  return f;
}

void BM_LLM_ExtractReply(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const Fixture f = makeFixture(rows);
  auto check = ix::parseExtractResponse(f.reply, f.text);
  if (!check || check->size() != 1 || (*check)[0].Table.RowCount() != static_cast<size_t>(rows)) {
    state.SkipWithError(check ? "wrong row count" : check.error().Message().c_str());
    return;
  }
  for (bool b : (*check)[0].BindingConfirmed) {
    if (!b) {
      state.SkipWithError("a row lost its binding");
      return;
    }
  }
  for (auto _ : state) {
    auto got = ix::parseExtractResponse(f.reply, f.text);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(f.text.size() + f.reply.size()));
}
BENCHMARK(BM_LLM_ExtractReply)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
