/*
 * Benchmarks the results catalog over one synthetic sales table. salesTable builds the table once
 * per process from a fixed seed, item fills an analysis request for the "sales" dataset, and run
 * executes it once untimed, checking properties the generated data must show before it times
 * repeated ExecuteItem calls. Each benchmark reports rows per second as items, its goal rate as a
 * counter, and rss_growth.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "bench_util.h"
#include "parser/table.h"
#include "results/results.h"

// One benchmark per catalog operation over a generated 1,000,000-row table,
// items = rows. Goals: 20 million rows per second for the one-pass
// operations, 5 million for those that sort or rank (describe's quantiles,
// spearman, period_diff), with memory that grows only by the columns an
// operation reads ("rss_growth" is the peak resident set of the timed runs
// above what the process held before them).

namespace {

using orvinta::parser::Table;
using orvinta::parser::Type;
namespace results = orvinta::results;

// run requires every result's NTotal to equal this count.
constexpr size_t kResultsRows = 1'000'000;
// Both goals are only reported in the "goal" counter; nothing here compares the measured rate
// against them.
constexpr double kOnePassGoal = 20e6;
constexpr double kSortGoal = 5e6;

// amount (2 % null), price, qty (a weight), region (50 texts), segment (2),
// channel (4 strata, 3 % null), day (dates over four years), note (unread).
const Table& salesTable() {
  // Seed 42 makes every process build the same rows, so the range checks below see the same data;
  // the rng draws for a row come in a fixed order, and adding or reordering a draw changes every
  // later row.
  static const Table table = [] {
    std::mt19937_64 rng(42);
    std::vector<std::string> regions;
    for (int i = 0; i < 50; ++i) regions.push_back("region-" + std::to_string(i));
    const char* segments[] = {"online", "retail"};
    const char* channels[] = {"direct", "partner", "web", "phone"};
    std::vector<std::string> days;
    // From 2021-01-01 up to but not including 2025-01-01: 365 + 365 + 365 + 366 = 1461 days, or 48
    // months, which the period_stat check expects.
    for (int64_t d = orvinta::base::DaysFromCivil(2021, 1, 1);
         d < orvinta::base::DaysFromCivil(2025, 1, 1); ++d) {
      // A day number times 86400 gives its Unix second; the day column takes the formatted text.
      days.push_back(orvinta::base::FormatDate(orvinta::base::Time::FromUnix(d * 86400, 0)));
    }
    orvinta::parser::TableBuilder b({{"amount", Type::kNumber},
                                     {"price", Type::kNumber},
                                     {"qty", Type::kNumber},
                                     {"region", Type::kString},
                                     {"segment", Type::kString},
                                     {"channel", Type::kString},
                                     {"day", Type::kDate},
                                     {"note", Type::kString}});
    b.Reserve(kResultsRows);
    std::uniform_real_distribution<double> unit(0, 1);
    for (size_t r = 0; r < kResultsRows; ++r) {
      // Price is uniform in [10, 100) and qty an integer 1 to 20, drawn independently, so price
      // has mean 55 whatever the weight.
      double price = 10 + 90 * unit(rng);
      double qty = static_cast<double>(1 + rng() % 20);
      // One row in 50 is null, so about 980,000 amounts are valid; otherwise amount is price times
      // qty times a factor in [0.8, 1.2), which ties it to both columns.
      if (rng() % 50 == 0) {
        b.ColumnAt(0).AppendNull();
      } else {
        b.ColumnAt(0).AppendNumber(price * qty * (0.8 + 0.4 * unit(rng)));
      }
      b.ColumnAt(1).AppendNumber(price);
      b.ColumnAt(2).AppendNumber(qty);
      b.ColumnAt(3).AppendText(regions[rng() % regions.size()]);
      b.ColumnAt(4).AppendText(segments[rng() % 2]);
      // One row in 33, about 30,300, has no channel.
      if (rng() % 33 == 0) {
        b.ColumnAt(5).AppendNull();
      } else {
        b.ColumnAt(5).AppendText(channels[rng() % 4]);
      }
      b.ColumnAt(6).AppendText(days[rng() % days.size()]);
      // A constant cell that no benchmark reads.
      b.ColumnAt(7).AppendText("n");
    }
    return b.Finish();
  }();
  return table;
}

// Current resident set from the VmRSS line, in bytes; 0 if the file cannot be opened or has no
// such line.
int64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  long long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // sscanf returns 1 only on the line that starts with VmRSS.
    if (std::sscanf(line, "VmRSS: %lld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * 1024;
}

results::AnalysisItem item(std::string op, std::vector<std::string> columns, std::string agg = "",
                           std::string grain = "") {
  results::AnalysisItem it;
  it.Op = std::move(op);
  it.Dataset = "sales";
  it.Columns = std::move(columns);
  it.Agg = std::move(agg);
  it.Grain = std::move(grain);
  return it;
}

// Runs one item: checks its result first, then times it.
template <class Check>
void run(benchmark::State& state, results::AnalysisItem it, double goal, Check check) {
  const Table& t = salesTable();
  // Besides checking the result, this untimed call builds the shared table, so its cost stays out
  // of the timing.
  auto first = results::ExecuteItem(t, it);
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  if (!first->Available || first->NTotal != static_cast<int64_t>(kResultsRows) || !check(*first)) {
    state.SkipWithError("the result is not what the table holds");
    return;
  }
  // rss_growth is the peak after this reset minus the resident bytes read next, so memory already
  // held is left out.
  orvinta::bench::ResetPeakResident();
  int64_t before = residentBytes();
  for (auto _ : state) {
    auto r = results::ExecuteItem(t, it);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kResultsRows));
  state.counters["goal"] = benchmark::Counter(goal);
  state.counters["rss_growth"] =
      benchmark::Counter(static_cast<double>(orvinta::bench::PeakResidentBytes() - before),
                         benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}

void BM_Results_Describe(benchmark::State& state) {
  run(state, item("describe", {"amount"}), kSortGoal, [](const results::Result& r) {
    // About 2% of 1,000,000 amounts are null, so NValid lands near 980,000.
    return r.NValid > 970'000 && r.NValid < 990'000 && r.Stats.size() == 9;
  });
}
BENCHMARK(BM_Results_Describe)->Unit(benchmark::kMillisecond);

void BM_Results_Pearson(benchmark::State& state) {
  run(state, item("pearson", {"amount", "price"}), kOnePassGoal,
      [](const results::Result& r) { return *r.Value > 0.3 && r.Stability == "stable"; });
}
BENCHMARK(BM_Results_Pearson)->Unit(benchmark::kMillisecond);

void BM_Results_Spearman(benchmark::State& state) {
  run(state, item("spearman", {"amount", "qty"}), kSortGoal,
      [](const results::Result& r) { return *r.Value > 0.5 && r.Stability == "stable"; });
}
BENCHMARK(BM_Results_Spearman)->Unit(benchmark::kMillisecond);

void BM_Results_GroupDiff(benchmark::State& state) {
  run(state, item("group_diff", {"amount", "segment"}), kOnePassGoal, [](const results::Result& r) {
    return r.Groups.size() == 2 && r.Groups[0].Label == "online" && r.EffectSize.has_value();
  });
}
BENCHMARK(BM_Results_GroupDiff)->Unit(benchmark::kMillisecond);

void BM_Results_StratifiedDiff(benchmark::State& state) {
  run(state, item("stratified_diff", {"amount", "segment", "channel"}), kOnePassGoal,
      [](const results::Result& r) {
        // Four channel values make four strata; the rows with a null channel are about 30,300,
        // above the 20,000 bound.
        return r.Strata.size() == 4 && r.Reversal.has_value() && r.NOutsideStrata > 20'000;
      });
}
BENCHMARK(BM_Results_StratifiedDiff)->Unit(benchmark::kMillisecond);

void BM_Results_PeriodDiff(benchmark::State& state) {
  run(state, item("period_diff", {"day", "amount"}), kSortGoal, [](const results::Result& r) {
    return r.Groups.size() == 2 && r.NValid == r.Groups[0].N + r.Groups[1].N;
  });
}
BENCHMARK(BM_Results_PeriodDiff)->Unit(benchmark::kMillisecond);

void BM_Results_RatioOfSums(benchmark::State& state) {
  // With price independent of qty and a factor averaging 1, the sum of amounts over the sum of qty
  // sits near the mean price, 55.
  run(state, item("ratio_of_sums", {"amount", "qty"}), kOnePassGoal,
      [](const results::Result& r) { return *r.Value > 40 && *r.Value < 70; });
}
BENCHMARK(BM_Results_RatioOfSums)->Unit(benchmark::kMillisecond);

void BM_Results_WeightedMean(benchmark::State& state) {
  // Weighting by an independent qty leaves the mean price near 55.
  run(state, item("weighted_mean", {"price", "qty"}), kOnePassGoal,
      [](const results::Result& r) { return *r.Value > 50 && *r.Value < 60; });
}
BENCHMARK(BM_Results_WeightedMean)->Unit(benchmark::kMillisecond);

void BM_Results_GroupStat(benchmark::State& state) {
  run(state, item("group_stat", {"region", "amount"}, "sum"), kOnePassGoal,
      [](const results::Result& r) {
        // Of the 50 regions, the result keeps 30 groups, and its Limit text must state the cut.
        return r.Groups.size() == 30 && r.Groups[0].Share.has_value() &&
               r.Limit.find("top 30 of 50 groups") != std::string::npos;
      });
}
BENCHMARK(BM_Results_GroupStat)->Unit(benchmark::kMillisecond);

void BM_Results_PeriodStat(benchmark::State& state) {
  run(state, item("period_stat", {"day", "amount"}, "sum", "month"), kOnePassGoal,
      [](const results::Result& r) {
        // Monthly grain over four years gives 48 periods; the latest 30 end at 2024-12.
        return r.Groups.size() == 30 && r.Groups.back().Label == "2024-12" &&
               r.Limit.find("latest 30 of 48 periods") != std::string::npos;
      });
}
BENCHMARK(BM_Results_PeriodStat)->Unit(benchmark::kMillisecond);

}  // namespace
