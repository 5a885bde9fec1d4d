#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Helpers shared by the benchmarks of orvinta_bench.
namespace orvinta::bench {

// The process's peak resident set in bytes (VmHWM of /proc/self/status), or 0
// when it cannot be read.
inline int64_t PeakResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  int64_t kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long long value = 0;
    if (std::sscanf(line, "VmHWM: %lld kB", &value) == 1) {
      kib = value;
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

// Lowers the peak resident set to the current resident set, so that the next
// reading of PeakResidentBytes covers only what runs after this call. Returns
// false where the kernel does not allow it (the peak then covers the whole
// process so far).
inline bool ResetPeakResident() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Reports the peak resident set as the counter "peak_rss" (bytes, shown in
// binary multiples). Call ResetPeakResident before the timed loop, and this
// after it, to measure one benchmark rather than the whole run.
inline void ReportPeakResident(benchmark::State& state) {
  state.counters["peak_rss"] =
      benchmark::Counter(static_cast<double>(PeakResidentBytes()), benchmark::Counter::kDefaults,
                         benchmark::Counter::OneK::kIs1024);
}

}  // namespace orvinta::bench
