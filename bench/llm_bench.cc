#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

#include "llm/dataset.h"
#include "parser/table.h"
#include "profile/profile.h"

namespace {

using orvinta::parser::Cell;
using orvinta::parser::TableBuilder;
using orvinta::parser::Type;

constexpr size_t kLLMRows = 200'000;

// A table of six columns (two numbers, a date, two categories, a flag) with
// some missing cells and a few wholly empty rows.
orvinta::llm::DatasetRef makeDataset(size_t rows) {
  TableBuilder b({{"amount", Type::kNumber},
                  {"qty", Type::kNumber},
                  {"day", Type::kDate},
                  {"region", Type::kString},
                  {"status", Type::kString},
                  {"paid", Type::kBoolean}});
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0, 1);
  static const char* kRegions[] = {"North", "South", "Центр", "Урал <&>"};
  static const char* kStatus[] = {"new", "paid", "shipped"};
  static const char* kDays[] = {"2024-01-31", "2024-02-29", "2024-03-31"};
  for (size_t r = 0; r < rows; ++r) {
    if (r % 1000 == 999) {
      const Cell empty[6] = {};
      b.AppendRow(empty);
      continue;
    }
    const Cell row[6] = {
        unit(rng) < 0.05 ? Cell::Null() : Cell::Number(std::round(unit(rng) * 1e6) / 100),
        Cell::Number(static_cast<double>(r % 17)),
        Cell::Text(kDays[r % 3]),
        Cell::Text(kRegions[r % 4]),
        Cell::Text(kStatus[r % 3]),
        Cell::Bool(r % 2 == 0),
    };
    b.AppendRow(row);
  }
  orvinta::llm::DatasetRef d;
  d.Name = "table";
  d.Table = b.Finish();
  d.Profile = orvinta::profile::Build(d.Table);
  return d;
}

// The dataset block of one large table, as every phase writes it.
void BM_LLM_AppendDatasets(benchmark::State& state) {
  const std::vector<orvinta::llm::DatasetRef> ds{makeDataset(kLLMRows)};
  std::string out;
  if (!orvinta::llm::AppendDatasets(out, ds) ||
      !out.ends_with("true]],\"empty_rows_omitted\":200}\n")) {
    state.SkipWithError("unexpected dataset block");
    return;
  }
  const size_t bytes = out.size();
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(orvinta::llm::AppendDatasets(out, ds));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLLMRows));
}
BENCHMARK(BM_LLM_AppendDatasets)->Unit(benchmark::kMillisecond);

}  // namespace
