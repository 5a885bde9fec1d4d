// The report command without the model, run as its own process: wall time
// and the child's peak resident set, the figures a user sees for the whole
// program.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "generated_table.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One run of the program; its exit status and its peak resident set in
// bytes (from the kernel's accounting of the waited-for child).
struct runResult {
  int status = -1;
  int64_t peakBytes = 0;
};

runResult runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(ORVINTA_PROGRAM));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, ORVINTA_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  runResult out;
  if (rc != 0) return out;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return out;
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.peakBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;
  return out;
}

// `orvinta --no-llm --no-run-artifact --no-open --out <page> <file>` on the
// generated CSV, written once to a temporary folder (goals: under 1.5 s and
// under 2.5 times the file).
void BM_Cli_RunNoModel(benchmark::State& state) {
  std::error_code ec;
  const fs::path dir =
      fs::temp_directory_path() / ("orvinta-bench-run-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  const std::string& csv = orvinta::bench::SharedGeneratedCSV();
  const std::string input = (dir / "generated.csv").string();
  const std::string page = (dir / "generated.html").string();
  {
    int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool whole = fd >= 0 && ::write(fd, csv.data(), csv.size()) == static_cast<ssize_t>(csv.size());
    if (fd >= 0) ::close(fd);
    if (!whole) {
      state.SkipWithError("the input file could not be written");
      fs::remove_all(dir, ec);
      return;
    }
  }
  const std::vector<std::string> args = {
      "--no-llm", "--no-run-artifact", "--no-open", "--out", page, input};
  int64_t peak = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    runResult r = runProgram(args);
    auto took = std::chrono::steady_clock::now() - start;
    if (r.status != 0) {
      state.SkipWithError("the program did not end with exit code 0");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    peak = std::max(peak, r.peakBytes);
  }
  fs::remove_all(dir, ec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
  state.counters["input_bytes"] = static_cast<double>(csv.size());
  state.counters["peak_rss"] = static_cast<double>(peak);
  state.counters["peak_per_input_byte"] =
      static_cast<double>(peak) / static_cast<double>(csv.size());
}
BENCHMARK(BM_Cli_RunNoModel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The same command on a CSV of only a header of 300,000 names (2.3 MB;
// goals: under 2 s and under 300 MiB), and on that header with its last name
// repeating an earlier one (refused with exit code 2; goal: under 0.5 s).
void BM_Cli_RunWideHeader(benchmark::State& state) {
  const bool repeated = state.range(0) != 0;
  constexpr size_t kColumns = 300000;
  std::string csv;
  for (size_t i = 0; i < kColumns; ++i) {
    if (i > 0) csv += ',';
    csv += repeated && i + 1 == kColumns ? "c5" : "c" + std::to_string(i);
  }
  csv += '\n';
  std::error_code ec;
  const fs::path dir =
      fs::temp_directory_path() / ("orvinta-bench-wide-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  const std::string input = (dir / "wide.csv").string();
  const std::string page = (dir / "wide.html").string();
  {
    int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool whole = fd >= 0 && ::write(fd, csv.data(), csv.size()) == static_cast<ssize_t>(csv.size());
    if (fd >= 0) ::close(fd);
    if (!whole) {
      state.SkipWithError("the input file could not be written");
      fs::remove_all(dir, ec);
      return;
    }
  }
  const std::vector<std::string> args = {"--no-llm", "--no-open", "--out", page, input};
  const int wantStatus = repeated ? 2 : 0;
  int64_t peak = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    runResult r = runProgram(args);
    auto took = std::chrono::steady_clock::now() - start;
    if (r.status != wantStatus) {
      state.SkipWithError(repeated ? "the repeated name was not refused with exit code 2"
                                   : "the program did not end with exit code 0");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    peak = std::max(peak, r.peakBytes);
  }
  fs::remove_all(dir, ec);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kColumns));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
  state.counters["input_bytes"] = static_cast<double>(csv.size());
  state.counters["peak_rss"] = benchmark::Counter(
      static_cast<double>(peak), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}
BENCHMARK(BM_Cli_RunWideHeader)
    ->ArgName("repeated")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
