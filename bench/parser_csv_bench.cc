#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench_util.h"
#include "parser/csv_reader.h"
#include "parser/parser.h"

namespace {

using orvinta::parser::Type;

constexpr int kRows = 1000000;
constexpr int kColumns = 20;

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A fixed-point decimal with the given number of fraction digits.
void appendFixed(std::string& out, int64_t scaled, int digits) {
  if (scaled < 0) {
    out.push_back('-');
    scaled = -scaled;
  }
  int64_t div = 1;
  for (int i = 0; i < digits; ++i) div *= 10;
  appendInt(out, scaled / div);
  out.push_back('.');
  std::string frac = std::to_string(scaled % div);
  out.append(static_cast<size_t>(digits) - frac.size(), '0');
  out += frac;
}

void appendDate(std::string& out, Rng& rng) {
  int month = 1 + rng.below(12);
  int day = 1 + rng.below(28);
  out += "202";
  out.push_back(static_cast<char>('0' + rng.below(5)));
  out.push_back('-');
  out.push_back(static_cast<char>('0' + month / 10));
  out.push_back(static_cast<char>('0' + month % 10));
  out.push_back('-');
  out.push_back(static_cast<char>('0' + day / 10));
  out.push_back(static_cast<char>('0' + day % 10));
}

constexpr std::string_view kRegions[] = {"North", "South", "East", "West", "Central"};
constexpr std::string_view kProducts[] = {"Widget", "Gadget",   "Doohickey",
                                          "Gizmo",  "Sprocket", "Thingamajig"};
constexpr std::string_view kCities[] = {"Tver", "Kazan", "Omsk", "Perm", "Samara", "Ufa"};
constexpr std::string_view kNotes[] = {"\"On time, no issues\"",
                                       "\"Late, customer said \"\"fine\"\"\"", "\"Returned\"",
                                       "\"Damaged in transit, replaced\"", "ok"};

// Numbers, dates, categories, booleans, quoted text and missing cells.
const std::string& csvInput() {
  static const std::string text = [] {
    Rng rng;
    std::string out;
    out.reserve(130u << 20);
    out +=
        "id,date,region,product,paid,amount,qty,price,note,ratio,score,discount,city,"
        "returned,delta,shipped,code,weight,rating,year\n";
    for (int r = 0; r < kRows; ++r) {
      appendInt(out, r + 1);
      out.push_back(',');
      appendDate(out, rng);
      out.push_back(',');
      out += kRegions[rng.below(5)];
      out.push_back(',');
      out += kProducts[rng.below(6)];
      out.push_back(',');
      out += rng.below(2) ? "true" : "false";
      out.push_back(',');
      appendFixed(out, rng.below(1000000), 2);
      out.push_back(',');
      appendInt(out, rng.below(50));
      out.push_back(',');
      appendFixed(out, rng.below(10000), 1);
      out.push_back(',');
      if (rng.below(4) != 0) out += kNotes[rng.below(5)];
      out.push_back(',');
      appendFixed(out, rng.below(1000), 3);
      out.push_back(',');
      appendInt(out, rng.below(100));
      out.push_back(',');
      if (rng.below(3) == 0) appendInt(out, rng.below(30));  // mostly missing
      out.push_back(',');
      out += kCities[rng.below(6)];
      out.push_back(',');
      out += rng.below(10) == 0 ? "true" : "false";
      out.push_back(',');
      appendFixed(out, rng.below(2000) - 1000, 1);
      out.push_back(',');
      if (rng.below(10) != 0) appendDate(out, rng);
      out.push_back(',');
      out.push_back(static_cast<char>('A' + rng.below(26)));
      appendInt(out, 100 + rng.below(900));
      out.push_back(',');
      appendFixed(out, rng.below(100000), 2);
      out.push_back(',');
      appendInt(out, 1 + rng.below(5));
      out.push_back(',');
      appendInt(out, 2000 + rng.below(25));
      out.push_back('\n');
    }
    return out;
  }();
  return text;
}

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
  const std::string& input = csvInput();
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
    if (!t || t->RowCount() != kRows || t->ColumnCount() != kColumns) {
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

}  // namespace
