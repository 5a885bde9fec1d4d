#include <benchmark/benchmark.h>

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.h"
#include "bench_util.h"
#include "generated_table.h"
#include "parser/csv_reader.h"
#include "parser/parser.h"

namespace {

using orvinta::parser::Type;

constexpr int kCSVRows = 1000000;
constexpr int kColumns = 20;

constexpr Type kWantTypes[kColumns] = {
    Type::kNumber, Type::kDate,   Type::kString, Type::kString,  Type::kBoolean,
    Type::kNumber, Type::kNumber, Type::kNumber, Type::kString,  Type::kNumber,
    Type::kNumber, Type::kNumber, Type::kString, Type::kBoolean, Type::kNumber,
    Type::kDate,   Type::kString, Type::kNumber, Type::kNumber,  Type::kNumber};

// Detection, decoding and typing of one input as the run pipeline does them.
orvinta::base::Expected<orvinta::parser::Table> readCSV(std::string input) {
  auto guess = orvinta::parser::DetectLegacy(input);
  auto decoded = orvinta::parser::DecodeWith(guess.Name, std::move(input));
  if (!decoded) return orvinta::base::Unexpected(decoded.error());
  return orvinta::parser::parseCSV(std::move(*decoded));
}

void BM_Parser_CSV(benchmark::State& state) {
  const std::string& input = orvinta::bench::SharedGeneratedCSV();
  // What the process holds before its first parse: the peak of that parse
  // above it covers the parse's own input copy and the table. (Later runs
  // start above memory the allocator kept, so the first one is measured.)
  static int64_t baseline = -1;
  static double peakPerByte = 0;
  const bool first = baseline < 0;
  if (first) {
    orvinta::bench::ResetPeakResident();
    baseline = orvinta::bench::PeakResidentBytes();
  }
  {
    auto t = readCSV(input);
    if (!t || t->RowCount() != kCSVRows || t->ColumnCount() != kColumns) {
      state.SkipWithError("the generated CSV does not read as 1,000,000 rows of 20 columns");
      return;
    }
    for (int c = 0; c < kColumns; ++c) {
      if (t->Columns()[c].Type != kWantTypes[c]) {
        state.SkipWithError(("column " + t->Columns()[c].Name + " has the wrong type").c_str());
        return;
      }
    }
    if (!t->Inference().empty() || t->At(1, 8).IsNumber()) {
      state.SkipWithError("unexpected diagnostics or cells");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = input;  // the bytes as read from the file
    state.ResumeTiming();
    auto t = readCSV(std::move(copy));
    benchmark::DoNotOptimize(t);
  }
  const int64_t size = static_cast<int64_t>(input.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  orvinta::bench::ReportPeakResident(state);
  // The peak of one parse (its input buffer and the table) per input byte.
  state.counters["input_bytes"] = static_cast<double>(size);
  if (first) {
    peakPerByte = static_cast<double>(orvinta::bench::PeakResidentBytes() - baseline) /
                  static_cast<double>(size);
  }
  state.counters["peak_per_input_byte"] = peakPerByte;
}
BENCHMARK(BM_Parser_CSV)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same table from a file, read as the command reads a regular file: the
// bytes mapped, not copied. The generated CSV is written once, in one write
// as the command's own benchmark writes its input, and the page cache holds
// it between rounds; each round maps, decodes and parses it.
void BM_Parser_CSVMapped(benchmark::State& state) {
  const std::string& input = orvinta::bench::SharedGeneratedCSV();
  char path[] = "/tmp/orvinta-bench-csv-XXXXXX";
  const int fd = ::mkstemp(path);
  const bool written =
      fd >= 0 && ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  if (fd >= 0) ::close(fd);
  auto readFile = [&]() -> orvinta::base::Expected<orvinta::parser::Table> {
    ORVINTA_ASSIGN_OR_RETURN(orvinta::base::SharedBytes bytes,
                             orvinta::base::ReadRegularFileShared(path));
    auto guess = orvinta::parser::DetectLegacy(*bytes);
    ORVINTA_ASSIGN_OR_RETURN(orvinta::base::SharedBytes decoded,
                             orvinta::parser::DecodeWith(guess.Name, std::move(bytes)));
    return orvinta::parser::parseCSV(std::move(decoded));
  };
  if (!written) {
    state.SkipWithError("the generated CSV could not be written to a file");
  } else if (auto t = readFile(); !t || t->RowCount() != kCSVRows) {
    state.SkipWithError("the generated CSV file does not read as 1,000,000 rows");
  } else {
    for (auto _ : state) {
      auto table = readFile();
      benchmark::DoNotOptimize(table);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
    orvinta::bench::ReportPeakResident(state);
  }
  if (fd >= 0) ::unlink(path);
}
BENCHMARK(BM_Parser_CSVMapped)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
