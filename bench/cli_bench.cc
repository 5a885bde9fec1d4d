// Reading the input file into one buffer, as the report command does,
// against the same read into ordinary pages.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "cli/cli.h"

namespace {

constexpr size_t kInputBytes = size_t{125} * 1000 * 1000;

// A 125 MB file in /tmp, written once and left in the page cache.
const std::string& inputFile() {
  static const std::string path = [] {
    std::string p = "/tmp/orvinta-bench-input-" + std::to_string(::getpid()) + ".csv";
    std::string row = "2024-01-01,Oslo,12345.678,true\n";
    std::string chunk;
    while (chunk.size() < (size_t{1} << 20)) chunk += row;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t left = kInputBytes; left > 0;) {
      size_t n = std::min(left, chunk.size());
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= n;
    }
    ::close(fd);
    std::atexit([] { ::unlink(inputFile().c_str()); });
    return p;
  }();
  return path;
}

void BM_Cli_ReadInput(benchmark::State& state) {
  orvinta::cli::options o;
  auto check = orvinta::cli::readInput(o, inputFile());
  if (!check || check->data->size() != kInputBytes) {
    state.SkipWithError("the input did not read whole");
    return;
  }
  for (auto _ : state) {
    auto in = orvinta::cli::readInput(o, inputFile());
    benchmark::DoNotOptimize(in->data->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputBytes));
}
BENCHMARK(BM_Cli_ReadInput)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same read into a buffer of ordinary pages: the cost the huge pages
// save.
void BM_Cli_ReadInputPlainPages(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::open(inputFile().c_str(), O_RDONLY);
    std::string data;
    data.resize_and_overwrite(kInputBytes + 1, [&](char* p, size_t n) {
      size_t got = 0;
      while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      return got;
    });
    ::close(fd);
    if (data.size() != kInputBytes) {
      state.SkipWithError("the input did not read whole");
      return;
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputBytes));
}
BENCHMARK(BM_Cli_ReadInputPlainPages)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
