// The report command without the model, run as its own process on the
// generated 20-column CSV: wall time and the child's peak resident set, the
// figures a user sees for the whole program, with and without the run
// artifact and at a given thread count.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "base/utf8.h"
#include "generated_table.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One run of the program; its exit status, wall time and its peak resident
// set in bytes. The child is forked, not spawned in the benchmark's memory,
// and its peak is read while it runs (residentPeak).
struct runResult {
  int status = -1;
  double seconds = 0;
  int64_t peakBytes = 0;
};

// The high-water mark of a running process's resident set (VmHWM in its
// /proc status), in bytes, once it runs the program named name; 0 before
// (a forked child still holds this process's memory) and once it cannot be
// read.
int64_t residentPeak(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel keeps the first 15 bytes of a program's name.
    if (line.starts_with("Name:") &&
        orvinta::base::TrimSpace(std::string_view(line).substr(5)) != name.substr(0, 15)) {
      return 0;
    }
    if (line.starts_with("VmHWM:")) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// The peak is read from the running child, every millisecond until it ends:
// the kernel's figure for a waited-for child starts from what the process
// held before its program started, and this process holds CSVs of hundreds
// of megabytes. The program's memory only falls in its last moments, so the
// last reading is its peak; the kernel's figure stands in where none was
// read.
runResult runProgram(const char* program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe in the child of a process with threads.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    ::execve(program, argv.data(), envp.data());
    ::_exit(127);
  }
  runResult out;
  if (pid < 0) return out;
  int status = 0;
  rusage usage{};
  int64_t peak = 0;
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return out;
    peak = std::max(peak, residentPeak(pid, fs::path(program).filename().string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.peakBytes = peak > 0 ? peak : static_cast<int64_t>(usage.ru_maxrss) * 1024;
  return out;
}

// Writes bytes to a new file at path; false unless every byte was written.
bool writeWhole(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool whole =
      fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  return whole;
}

// The process's environment with ORVINTA_THREADS set to threads.
std::vector<std::string> envWithThreads(size_t threads) {
  const std::string prefix = std::string(orvinta::base::kThreadsEnv) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + std::to_string(threads));
  return env;
}

// The generated CSV of rows rows, built once per size.
const std::string& generatedCSV(size_t rows) {
  if (rows == orvinta::bench::kGeneratedRows) return orvinta::bench::SharedGeneratedCSV();
  static std::map<size_t, std::string> csvs;
  auto it = csvs.find(rows);
  if (it == csvs.end()) it = csvs.emplace(rows, orvinta::bench::GeneratedCSV(rows)).first;
  return it->second;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `orvinta --no-llm --no-open --out <page> <file>` on the generated CSV of
// rows rows (written once to a temporary folder) at the given thread count,
// with the run artifact (the default) or with --no-run-artifact. With the
// artifact each round also runs the command without it, alternately, and
// reports the ratio of their median times (goal on 8 cores: at most 1.3).
// ratio_to_cat is the command without the artifact against cat of the same
// file to /dev/null, best of 3 (goal on 8 cores: at most 10).
// Goals for the command without the artifact: under 1.5 s at 1,000,000
// rows; peak memory under 2.5 times the file.
void BM_Cli_RunNoModel(benchmark::State& state) {
  const auto rows = static_cast<size_t>(state.range(0));
  const bool artifact = state.range(1) != 0;
  const auto threads = static_cast<size_t>(state.range(2));
  std::error_code ec;
  const fs::path dir =
      fs::temp_directory_path() / ("orvinta-bench-run-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  const std::string& csv = generatedCSV(rows);
  const std::string input = (dir / "generated.csv").string();
  const std::string page = (dir / "generated.html").string();
  const std::string sidecar = (dir / "generated.run.json").string();
  if (!writeWhole(input, csv)) {
    state.SkipWithError("the input file could not be written");
    fs::remove_all(dir, ec);
    return;
  }
  const std::vector<std::string> env = envWithThreads(threads);
  // Each timed run finds no artifact of an earlier round: removing one
  // frees hundreds of MB of disk blocks, which the page writer would do
  // inside whichever run comes next.
  auto fresh = [&](const std::vector<std::string>& args) {
    fs::remove(sidecar, ec);
    return runProgram(ORVINTA_PROGRAM, args, env);
  };
  const std::vector<std::string> withArtifact = {"--no-llm", "--no-open", "--out", page, input};
  const std::vector<std::string> without = {
      "--no-llm", "--no-run-artifact", "--no-open", "--out", page, input};
  // The floor the command is held against: the same file read from the page
  // cache by cat, best of 3.
  double catSeconds = 0;
  for (int i = 0; i < 3; ++i) {
    runResult c = runProgram("/bin/cat", {input}, env);
    if (c.status == 0 && (catSeconds == 0 || c.seconds < catSeconds)) catSeconds = c.seconds;
  }
  std::vector<double> times;
  std::vector<double> baseTimes;
  int64_t peak = 0;
  int64_t basePeak = 0;
  for (auto _ : state) {
    runResult r = fresh(artifact ? withArtifact : without);
    if (r.status != 0) {
      state.SkipWithError("the program did not end with exit code 0");
      break;
    }
    state.SetIterationTime(r.seconds);
    times.push_back(r.seconds);
    peak = std::max(peak, r.peakBytes);
    if (artifact) {
      runResult b = fresh(without);
      if (b.status != 0) {
        state.SkipWithError("the program did not end with exit code 0");
        break;
      }
      baseTimes.push_back(b.seconds);
      basePeak = std::max(basePeak, b.peakBytes);
    }
  }
  fs::remove_all(dir, ec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
  state.counters["input_bytes"] = static_cast<double>(csv.size());
  state.counters["peak_rss"] = static_cast<double>(peak);
  state.counters["peak_per_input_byte"] =
      static_cast<double>(peak) / static_cast<double>(csv.size());
  state.counters["median_s"] = median(times);
  if (catSeconds > 0) {
    state.counters["cat_best_s"] = catSeconds;
    state.counters["ratio_to_cat"] = median(artifact ? baseTimes : times) / catSeconds;
  }
  if (artifact && !baseTimes.empty()) {
    state.counters["no_artifact_median_s"] = median(baseTimes);
    state.counters["ratio_to_no_artifact"] = median(times) / median(baseTimes);
    state.counters["no_artifact_peak_per_input_byte"] =
        static_cast<double>(basePeak) / static_cast<double>(csv.size());
  }
}
BENCHMARK(BM_Cli_RunNoModel)
    ->ArgNames({"rows", "artifact", "threads"})
    ->Args({1'000'000, 0, 1})
    ->Args({1'000'000, 1, 1})
    ->Args({1'000'000, 0, static_cast<int64_t>(orvinta::base::AvailableCores())})
    ->Args({1'000'000, 1, static_cast<int64_t>(orvinta::base::AvailableCores())})
    ->Args({4'000'000, 1, static_cast<int64_t>(orvinta::base::AvailableCores())})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The whole file at path; empty when it cannot be read.
std::string readWhole(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The inputs whose artifacts are replayed: the generated CSV of 4,000,000
// rows; 5,000,000 rows of 20 one-digit numbers, whose artifact decodes to
// the most memory per byte (16 bytes a cell, 8 of them in a column); and
// 25,000,000 rows of two empty cells, the most artifact per input byte (30).
std::string replayInput(int64_t shape) {
  switch (shape) {
    case 0:
      return orvinta::bench::GeneratedCSV(4'000'000);
    case 1: {
      std::string csv;
      for (int c = 0; c < 20; ++c) csv += (c == 0 ? "c" : ",c") + std::to_string(c);
      csv += '\n';
      orvinta::bench::csvgen::Rng rng;
      csv.reserve(csv.size() + 5'000'000 * 40);
      for (size_t r = 0; r < 5'000'000; ++r) {
        for (int c = 0; c < 20; ++c) {
          if (c > 0) csv += ',';
          csv += static_cast<char>('0' + rng.below(10));
        }
        csv += '\n';
      }
      return csv;
    }
    default: {
      std::string csv = "a,b\n";
      csv.reserve(csv.size() + 25'000'000 * 2);
      for (size_t r = 0; r < 25'000'000; ++r) csv += ",\n";
      return csv;
    }
  }
}

// `orvinta replay --no-open --out <page> <artifact>` as its own process on the
// artifact that the command without the model wrote for one of the inputs
// above: wall time, the child's peak resident set and the artifact's bytes
// per second. Goals: the page the run wrote, byte for byte; peak memory at
// most 1.5 times the artifact.
void BM_Cli_Replay(benchmark::State& state) {
  std::error_code ec;
  const fs::path dir =
      fs::temp_directory_path() / ("orvinta-bench-replay-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  const std::string input = (dir / "input.csv").string();
  const std::string page = (dir / "input.html").string();
  const std::string artifact = (dir / "input.run.json").string();
  const std::string replayed = (dir / "replayed.html").string();
  auto done = [&](const char* error) {
    if (error != nullptr) state.SkipWithError(error);
    fs::remove_all(dir, ec);
  };
  int64_t inputBytes = 0;
  {
    const std::string csv = replayInput(state.range(0));
    inputBytes = static_cast<int64_t>(csv.size());
    if (!writeWhole(input, csv)) return done("the input file could not be written");
  }
  const std::vector<std::string> env = envWithThreads(orvinta::base::AvailableCores());
  if (runProgram(ORVINTA_PROGRAM, {"--no-llm", "--no-open", "--out", page, input}, env).status !=
      0) {
    return done("the run did not end with exit code 0");
  }
  fs::remove(input, ec);
  const auto artifactBytes = static_cast<int64_t>(fs::file_size(artifact, ec));
  const std::vector<std::string> args = {"replay", "--no-open", "--out", replayed, artifact};
  std::vector<double> times;
  int64_t peak = 0;
  for (auto _ : state) {
    runResult r = runProgram(ORVINTA_PROGRAM, args, env);
    if (r.status != 0) {
      state.SkipWithError("replay did not end with exit code 0");
      break;
    }
    state.SetIterationTime(r.seconds);
    times.push_back(r.seconds);
    peak = std::max(peak, r.peakBytes);
  }
  if (!state.error_occurred() && readWhole(replayed) != readWhole(page)) {
    state.SkipWithError("the replayed page is not the run's page");
  }
  done(nullptr);
  state.SetBytesProcessed(state.iterations() * artifactBytes);
  state.counters["input_bytes"] = static_cast<double>(inputBytes);
  state.counters["artifact_bytes"] = static_cast<double>(artifactBytes);
  state.counters["peak_rss"] = static_cast<double>(peak);
  state.counters["peak_per_artifact_byte"] =
      static_cast<double>(peak) / static_cast<double>(artifactBytes);
  state.counters["median_s"] = median(times);
}
BENCHMARK(BM_Cli_Replay)
    ->ArgName("shape")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The command as a user runs it (with the run artifact, on every core) on a
// CSV of ten number columns (NumbersCSV), whose page is one scatter of every
// row: 3,000,000 rows of short numbers (about 97 MB) and 1,000,000 of
// hundredths (about 69 MB). Reports the peak resident set and the page
// against the input: a chart's rows carry only the two columns it draws.
// Goals: the page at most a third of the 120.7 MB that rows of every column
// gave at 1,000,000 rows of hundredths; peak memory at most about three and
// a half times the input, the input's mapping and its table of numbers
// (eight bytes a cell) being most of it.
void BM_Cli_RunScatter(benchmark::State& state) {
  const auto rows = static_cast<size_t>(state.range(0));
  const bool shortNumbers = state.range(1) != 0;
  std::error_code ec;
  const fs::path dir =
      fs::temp_directory_path() / ("orvinta-bench-scatter-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  const std::string input = (dir / "numbers.csv").string();
  const std::string page = (dir / "numbers.html").string();
  const std::string sidecar = (dir / "numbers.run.json").string();
  size_t inputBytes = 0;
  {
    const std::string csv = orvinta::bench::NumbersCSV(rows, shortNumbers);
    inputBytes = csv.size();
    if (!writeWhole(input, csv)) {
      state.SkipWithError("the input file could not be written");
      fs::remove_all(dir, ec);
      return;
    }
  }
  const std::vector<std::string> args = {"--no-llm", "--no-open", "--out", page, input};
  const std::vector<std::string> env = envWithThreads(orvinta::base::AvailableCores());
  std::vector<double> times;
  int64_t peak = 0;
  for (auto _ : state) {
    fs::remove(sidecar, ec);
    runResult r = runProgram(ORVINTA_PROGRAM, args, env);
    if (r.status != 0) {
      state.SkipWithError("the program did not end with exit code 0");
      break;
    }
    state.SetIterationTime(r.seconds);
    times.push_back(r.seconds);
    peak = std::max(peak, r.peakBytes);
  }
  const auto pageBytes = static_cast<double>(fs::file_size(page, ec));
  const auto artifactBytes = static_cast<double>(fs::file_size(sidecar, ec));
  fs::remove_all(dir, ec);
  const auto in = static_cast<double>(inputBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inputBytes));
  state.counters["input_bytes"] = in;
  state.counters["peak_rss"] = static_cast<double>(peak);
  state.counters["peak_per_input_byte"] = static_cast<double>(peak) / in;
  state.counters["page_bytes"] = pageBytes;
  state.counters["page_per_input_byte"] = pageBytes / in;
  state.counters["artifact_bytes"] = artifactBytes;
  state.counters["median_s"] = median(times);
}
BENCHMARK(BM_Cli_RunScatter)
    ->ArgNames({"rows", "short"})
    ->Args({3'000'000, 1})
    ->Args({1'000'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The same command on a CSV of only a header of 300,000 names (2.3 MB;
// goals: under 2 s and under 300 MiB), and on that header with its last name
// repeating an earlier one (refused with exit code 2; goal: under 0.5 s).
void BM_Cli_RunWideHeader(benchmark::State& state) {
  const bool repeated = state.range(0) != 0;
  constexpr size_t kColumns = 300000;
  std::string csv;
  for (size_t i = 0; i < kColumns; ++i) {
    if (i > 0) csv += ',';
    csv += 'c';
    csv += repeated && i + 1 == kColumns ? std::string("5") : std::to_string(i);
  }
  csv += '\n';
  std::error_code ec;
  const fs::path dir =
      fs::temp_directory_path() / ("orvinta-bench-wide-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  const std::string input = (dir / "wide.csv").string();
  const std::string page = (dir / "wide.html").string();
  if (!writeWhole(input, csv)) {
    state.SkipWithError("the input file could not be written");
    fs::remove_all(dir, ec);
    return;
  }
  const std::vector<std::string> args = {"--no-llm", "--no-open", "--out", page, input};
  const int wantStatus = repeated ? 2 : 0;
  int64_t peak = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    runResult r =
        runProgram(ORVINTA_PROGRAM, args, envWithThreads(orvinta::base::AvailableCores()));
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

// The same command on a one-line CSV of long names, the shapes of a header
// that costs the most per byte: a name of "<" bytes (each escaped to six
// bytes in the page's JSON), a file of NUL bytes (no line feed: one name of
// the whole file, also escaped to six), and a wide header of names of
// 16 KiB each, the longest accepted, of "<" bytes. A single name over 16 KiB
// is refused with exit code 2; the wide header is read. Goals for every
// shape: peak memory at most 4 times the input plus 64 MiB, bytes written
// (page and run artifact) at most 16 times the input plus 16 MiB, time in
// proportion to the input.
void BM_Cli_RunLongName(benchmark::State& state) {
  enum Shape : int64_t { kAngles = 0, kNULs = 1, kWideAngles = 2 };
  const auto shape = static_cast<Shape>(state.range(0));
  const auto bytes = static_cast<size_t>(state.range(1));
  constexpr size_t kLongestName = size_t{16} << 10;
  std::string csv;
  if (shape == kWideAngles) {
    for (size_t i = 0; csv.size() + kLongestName + 1 <= bytes; ++i) {
      if (i > 0) csv += ',';
      // Names differ in their first bytes.
      std::string name = std::to_string(i);
      name.resize(kLongestName, '<');
      csv += name;
    }
    csv += '\n';
  } else if (shape == kNULs) {
    csv.assign(bytes, '\0');
  } else {
    csv.assign(bytes, '<');
    csv += '\n';
  }
  std::error_code ec;
  const fs::path dir =
      fs::temp_directory_path() / ("orvinta-bench-long-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  const fs::path out = dir / "out";
  const std::string input = (dir / "long.csv").string();
  if (!writeWhole(input, csv)) {
    state.SkipWithError("the input file could not be written");
    fs::remove_all(dir, ec);
    return;
  }
  const std::vector<std::string> args = {"--no-llm", "--no-open", "--out",
                                         (out / "long.html").string(), input};
  const bool refused = shape != kWideAngles && csv.size() > kLongestName + 1;
  // The children's peaks then hold no copy of the input.
  const auto in = static_cast<double>(csv.size());
  std::string().swap(csv);
  ::malloc_trim(0);
  const int wantStatus = refused ? 2 : 0;
  int64_t peak = 0;
  int64_t written = 0;
  std::vector<double> times;
  for (auto _ : state) {
    fs::remove_all(out, ec);
    fs::create_directories(out, ec);
    runResult r =
        runProgram(ORVINTA_PROGRAM, args, envWithThreads(orvinta::base::AvailableCores()));
    if (r.status != wantStatus) {
      state.SkipWithError(refused ? "the long name was not refused with exit code 2"
                                  : "the program did not end with exit code 0");
      break;
    }
    state.SetIterationTime(r.seconds);
    times.push_back(r.seconds);
    peak = std::max(peak, r.peakBytes);
    int64_t files = 0;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      files += static_cast<int64_t>(e.file_size(ec));
    }
    written = std::max(written, files);
  }
  fs::remove_all(dir, ec);
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * in));
  state.counters["input_bytes"] = in;
  state.counters["exit_code"] = wantStatus;
  state.counters["median_s"] = median(times);
  state.counters["peak_rss"] = static_cast<double>(peak);
  state.counters["peak_per_input_byte"] = static_cast<double>(peak) / in;
  state.counters["written_bytes"] = static_cast<double>(written);
  state.counters["written_per_input_byte"] = static_cast<double>(written) / in;
}
BENCHMARK(BM_Cli_RunLongName)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({{0, 1}, {16 << 10, 1 << 20, 16 << 20, 64 << 20}})
    ->Args({2, 1 << 20})
    ->Args({2, 16 << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
