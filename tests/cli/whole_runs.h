#pragma once

// Whole runs of the real program over a corpus of inputs, for the tests that
// hold its output to fixed bytes: the inputs (the parser fuzzers' seeds, the
// sample, the parser fixtures and generated tables), what one run leaves,
// and the masks of the few texts that change from run to run or from build
// to build.
//
// Every run has a sandbox of its own and writes "out.html" (and
// "out.run.json") in its working folder, with the input copied there under
// a relative name, so that two runs of one input see the same paths and
// their standard output and messages can be compared byte for byte.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers.h"
#include "support/replay_check.h"

namespace orvinta::cli::testing {

using testsupport::firstDifference;

// The report path every run is given, relative to its working folder.
inline constexpr std::string_view kOutPage = "out.html";
inline constexpr std::string_view kOutArtifact = "out.run.json";

// One input of a corpus.
struct Input {
  std::string name;     // how failures and digest lists name it
  std::string file;     // the file name in the working folder; empty: standard input
  std::string content;  // the bytes
  // Further files of the working folder (a plan, a data contract), by name.
  std::map<std::string, std::string> besides = {};
};

// A file of the source tree, by its path from the root.
inline std::string sourceFile(const std::string& path) {
  return readFile(std::string(ORVINTA_SOURCE_DIR) + "/" + path);
}

// The regular files of a source folder, by name.
inline std::vector<std::string> sourceFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(ORVINTA_SOURCE_DIR) + "/" + path)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every seed of the parser fuzz targets as a data file. The CSV and
// Markdown seeds are whole files; a seed of the Parse target picks its
// format by its first byte, and a seed of the decoding target its file name
// (the name's first, empty, choice is standard input), as the targets read
// them.
inline std::vector<Input> seedInputs() {
  std::vector<Input> out;
  for (const std::string& n : sourceFolder("fuzz/corpus/parser_csv")) {
    out.push_back({"parser_csv/" + n, n + ".csv", sourceFile("fuzz/corpus/parser_csv/" + n)});
  }
  for (const std::string& n : sourceFolder("fuzz/corpus/parser_md")) {
    out.push_back({"parser_md/" + n, n + ".md", sourceFile("fuzz/corpus/parser_md/" + n)});
  }
  for (const std::string& n : sourceFolder("fuzz/corpus/parser_parse")) {
    const std::string seed = sourceFile("fuzz/corpus/parser_parse/" + n);
    if (seed.empty()) continue;
    static constexpr std::string_view kByValue[] = {".csv",  ".json", ".md",
                                                    ".toml", ".yaml", ".txt"};
    std::string_view ext;
    switch (seed[0]) {
      case 'c':
        ext = ".csv";
        break;
      case 'j':
        ext = ".json";
        break;
      case 'm':
        ext = ".md";
        break;
      case 't':
        ext = ".toml";
        break;
      case 'y':
        ext = ".yaml";
        break;
      default:
        ext = kByValue[static_cast<uint8_t>(seed[0]) % 6];
    }
    out.push_back({"parser_parse/" + n, n + std::string(ext), seed.substr(1)});
  }
  static constexpr std::string_view kNames[] = {
      "",      "data",   "x.CSV", "x.tsv",      "report.md", "a.b/c",       "t.toml", "y.YML",
      "n.txt", "j.json", "d.dat", "q.markdown", "w.yaml",    "dir.x\\file", "e.",     ".csv"};
  for (const std::string& n : sourceFolder("fuzz/corpus/parser_decode")) {
    const std::string seed = sourceFile("fuzz/corpus/parser_decode/" + n);
    if (seed.empty()) continue;
    std::string name(kNames[static_cast<uint8_t>(seed[0]) % std::size(kNames)]);
    out.push_back({"parser_decode/" + n, name, seed.substr(1)});
  }
  return out;
}

// The sample data file and the parser's fixture files.
inline std::vector<Input> fixtureInputs() {
  std::vector<Input> out = {{"samples/sales.csv", "sales.csv", sourceFile("samples/sales.csv")}};
  for (const std::string& n : sourceFolder("tests/parser/testdata")) {
    out.push_back({"parser/" + n, n, sourceFile("tests/parser/testdata/" + n)});
  }
  return out;
}

// ---- Generated tables ----

// A fixed pseudo-random sequence (splitmix64), the same on every platform.
class Sequence {
 public:
  explicit Sequence(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

// cents as a decimal text with two places: -1234 is "-12.34".
inline std::string decimal(int64_t cents) {
  std::string sign = cents < 0 ? "-" : "";
  uint64_t a = cents < 0 ? static_cast<uint64_t>(-cents) : static_cast<uint64_t>(cents);
  std::string frac = std::to_string(a % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return sign + std::to_string(a / 100) + "." + frac;
}

// "YYYY-MM-DD" of day d counted from 2020-01-01 in a calendar of 28-day
// months, which keeps every text a valid date.
inline std::string dayText(size_t d) {
  const size_t year = 2020 + d / (12 * 28);
  const size_t month = 1 + (d / 28) % 12;
  const size_t day = 1 + d % 28;
  std::string out = std::to_string(year) + "-";
  if (month < 10) out += '0';
  out += std::to_string(month) + "-";
  if (day < 10) out += '0';
  return out + std::to_string(day);
}

// A CSV of rows records and 8 columns: an identifier, an amount with empty
// cells, a label that is quoted, holds delimiters, doubled quotes and line
// breaks, a date (some in RFC 3339), a boolean with empty cells, a Cyrillic
// city, a score that is a number but for rare text cells spread over the
// whole file (so the column stays text and its diagnostics sample cells from
// far apart), and a note that is mostly empty and sometimes a long quoted
// text with a line break. Line endings are "\n", with every 7th record
// ending "\r\n".
inline std::string mixedCSV(size_t rows, uint64_t seed) {
  static constexpr std::string_view kLabels[] = {
      "plain",          "\"a, b\"",       "\"say \"\"hi\"\"\"", "\"two\nlines\"",
      "\"semi;colon\"", "Ünïcödé",        "\"tab\there\"",      "x",
      "\"\"",           "\"end,\r\nrow\""};
  static constexpr std::string_view kCities[] = {"Москва", "Казань", "Тверь",
                                                 "Омск",   "Сочи",   "Великий Новгород"};
  static constexpr std::string_view kOddScores[] = {"n/a", "?", "—", "\"12,5\"", "1e"};
  Sequence rnd(seed);
  std::string out = "id,amount,label,day,flag,город,score,note\n";
  out.reserve(rows * 48);
  for (size_t i = 0; i < rows; ++i) {
    out += std::to_string(i + 1);
    out += ',';
    if (!rnd.OneIn(23)) out += decimal(static_cast<int64_t>(rnd.Below(2000001)) - 1000000);
    out += ',';
    out += rnd.Pick(kLabels);
    out += ',';
    const std::string day = dayText(rnd.Below(1500));
    out += rnd.OneIn(50) ? day + "T10:30:00Z" : day;
    out += ',';
    switch (rnd.Below(3)) {
      case 0:
        out += "true";
        break;
      case 1:
        out += "false";
        break;
      default:
        break;
    }
    out += ',';
    out += rnd.Pick(kCities);
    out += ',';
    if (rnd.OneIn(4001)) {
      out += rnd.Pick(kOddScores);
    } else {
      out += std::to_string(rnd.Below(1000));
    }
    out += ',';
    if (rnd.OneIn(11)) {
      out += "\"note ";
      out += std::to_string(i);
      out += ": the quick brown fox, again\nand a second line\"";
    }
    out += i % 7 == 6 ? "\r\n" : "\n";
  }
  return out;
}

// A JSON array of n objects whose keys vary: some are missing, some null,
// a few appear only late, and the first objects write their keys in a
// different order than the rest.
inline std::string recordsJSON(size_t n, uint64_t seed) {
  static constexpr std::string_view kNames[] = {"\"alpha\"", "\"бета\"", "\"with \\\"quotes\\\"\"",
                                                "\"line\\nbreak\"", "\"\\u00e9t\\u00e9\""};
  Sequence rnd(seed);
  std::string out = "[\n";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",\n";
    std::string id = "\"id\":" + std::to_string(i);
    std::string name = "\"name\":" + std::string(rnd.Pick(kNames));
    std::string value = "\"value\":";
    switch (rnd.Below(8)) {
      case 0:
        value += "null";
        break;
      case 1:
        value += "1e3";
        break;
      case 2:
        value += "-0";
        break;
      default:
        value += decimal(static_cast<int64_t>(rnd.Below(100000)) - 50000);
    }
    out += '{';
    out += i < 10 ? name + "," + id : id + "," + name;
    if (!rnd.OneIn(9)) out += "," + value;
    if (!rnd.OneIn(5)) out += std::string(",\"ok\":") + (rnd.OneIn(2) ? "true" : "false");
    if (!rnd.OneIn(3)) out += ",\"when\":\"" + dayText(rnd.Below(900)) + "\"";
    if (i > n / 2 && rnd.OneIn(40)) out += ",\"late\":\"x" + std::to_string(i) + "\"";
    out += '}';
  }
  return out + "\n]\n";
}

// A YAML sequence of n mappings with quoted and plain scalars, nulls,
// booleans, dates and Cyrillic text.
inline std::string recordsYAML(size_t n, uint64_t seed) {
  static constexpr std::string_view kTeams[] = {"Red", "\"Blue: dark\"", "Зелёные", "'Gold'", "~"};
  Sequence rnd(seed);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += "- id: " + std::to_string(i) + "\n";
    out += "  team: " + std::string(rnd.Pick(kTeams)) + "\n";
    out += "  score: " + decimal(static_cast<int64_t>(rnd.Below(10000))) + "\n";
    if (!rnd.OneIn(4)) out += std::string("  won: ") + (rnd.OneIn(2) ? "true" : "false") + "\n";
    if (!rnd.OneIn(6)) out += "  played: " + dayText(rnd.Below(600)) + "\n";
  }
  return out;
}

// A wide table: cols columns of numbers, texts, dates and booleans over
// rows records.
inline std::string wideCSV(size_t cols, size_t rows, uint64_t seed) {
  Sequence rnd(seed);
  std::string out;
  for (size_t c = 0; c < cols; ++c) {
    if (c > 0) out += ',';
    static constexpr std::string_view kKinds[] = {"m", "g", "d", "b"};
    out += std::string(kKinds[c % 4]) + std::to_string(c);
  }
  out += '\n';
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      if (c > 0) out += ',';
      if (rnd.OneIn(37)) continue;
      switch (c % 4) {
        case 0:
          out += decimal(static_cast<int64_t>(rnd.Below(1000000)) * static_cast<int64_t>(c + 1));
          break;
        case 1:
          out += "group" + std::to_string(rnd.Below(3 + c));
          break;
        case 2:
          out += dayText(r + c);
          break;
        default:
          out += rnd.OneIn(3) ? "false" : "true";
      }
    }
    out += '\n';
  }
  return out;
}

// A long table over time: one row per day and region, with a count, an
// amount and a percentage.
inline std::string datedCSV(size_t days, uint64_t seed) {
  static constexpr std::string_view kRegions[] = {"North", "South", "East", "West", "Central"};
  Sequence rnd(seed);
  std::string out = "date,region,visits,revenue,conversion_pct\n";
  for (size_t d = 0; d < days; ++d) {
    for (std::string_view region : kRegions) {
      out += dayText(d) + "," + std::string(region) + "," + std::to_string(100 + rnd.Below(900)) +
             "," + decimal(static_cast<int64_t>(rnd.Below(5000000))) + "," +
             decimal(static_cast<int64_t>(rnd.Below(10000))) + "\n";
    }
  }
  return out;
}

// A Russian table: Cyrillic column names and texts, so the page is Russian.
inline std::string russianCSV(size_t rows, uint64_t seed) {
  static constexpr std::string_view kCities[] = {"Москва", "Казань", "Тверь", "Омск", "Самара"};
  static constexpr std::string_view kGoods[] = {"хлеб", "молоко", "сыр", "чай"};
  Sequence rnd(seed);
  std::string out = "месяц,город,товар,продажи,возвраты\n";
  for (size_t i = 0; i < rows; ++i) {
    out += dayText((i / 20) * 28) + "," + std::string(rnd.Pick(kCities)) + "," +
           std::string(rnd.Pick(kGoods)) + "," + std::to_string(rnd.Below(5000)) + "," +
           std::to_string(rnd.Below(40)) + "\n";
  }
  return out;
}

// ---- Runs ----

// What one run left.
struct Outputs {
  int code = -1;
  std::string out;
  std::string err;
  std::optional<std::string> page;      // absent when no page was written
  std::optional<std::string> artifact;  // likewise
};

// One run of the program on an input in a sandbox of its own, started and
// then collected, so that several runs can go at once.
class Run {
 public:
  Run(const Input& in, std::vector<std::string> flags,
      const std::map<std::string, std::string>& env = {}) {
    // Several runs of one input leave one output, compared byte for byte:
    // the harness replays the artifact of one (ReplayGivesPage).
    box_.SkipReplayCheck();
    std::string stdinPath;
    if (in.file.empty()) {
      stdinPath = box_.Work() + "/../stdin.data";
      writeFile(stdinPath, in.content);
    } else {
      const std::filesystem::path p = box_.Work() + "/" + in.file;
      std::filesystem::create_directories(p.parent_path());
      writeFile(p.string(), in.content);
    }
    for (const auto& [name, content] : in.besides) writeFile(box_.Work() + "/" + name, content);
    flags.insert(flags.end(), {"--no-open", "--out", std::string(kOutPage)});
    flags.push_back(in.file.empty() ? "-" : in.file);
    process_ = box_.Start(flags, env, stdinPath);
  }

  // Waits for the end and reads what the run wrote.
  Outputs Collect(std::chrono::seconds timeout = std::chrono::seconds(300)) {
    ProcessResult r = process_.Wait(timeout);
    Outputs o{.code = r.code, .out = std::move(r.out), .err = std::move(r.err)};
    const std::string page = box_.Work() + "/" + std::string(kOutPage);
    const std::string artifact = box_.Work() + "/" + std::string(kOutArtifact);
    if (exists(page)) o.page = readFile(page);
    if (exists(artifact)) o.artifact = readFile(artifact);
    return o;
  }

  const Sandbox& Box() const { return box_; }

  // Whether the replay of the artifact this run wrote gives its page again;
  // for a run that wrote both.
  ::testing::AssertionResult ReplayGivesPage() const {
    return testsupport::replayGivesPage(ORVINTA_PROGRAM,
                                        box_.Work() + "/" + std::string(kOutArtifact),
                                        box_.Work() + "/" + std::string(kOutPage));
  }

 private:
  Sandbox box_;
  Sandbox::Process process_;
};

// ---- Masks ----

// The end of the JSON string that opens at text[at] (a double quote): the
// position after its closing quote, or npos.
inline size_t stringEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Replaces the string value of the artifact's top-level key by a JSON
// string of placeholder. The artifact is indented by two spaces, so a
// top-level member is the only one that starts a line with exactly two.
// False when the key is not there.
inline bool maskTopLevel(std::string& artifact, std::string_view key,
                         std::string_view placeholder) {
  const std::string head = "\n  \"" + std::string(key) + "\": \"";
  const size_t at = artifact.find(head);
  if (at == std::string::npos) return false;
  const size_t open = at + head.size() - 1;
  const size_t end = stringEnd(artifact, open);
  if (end == std::string::npos) return false;
  artifact.replace(open, end - open, "\"" + std::string(placeholder) + "\"");
  return true;
}

// The artifact with its creation time masked: the one text two runs of
// one build on one input may differ in.
inline std::string maskCreatedAt(std::string artifact) {
  maskTopLevel(artifact, "created_at", "@CREATED_AT@");
  return artifact;
}

inline void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Replaces the digits after every `key` (a quoted key and its colon, as
// written) by placeholder.
inline void maskNumbers(std::string& text, std::string_view key, std::string_view placeholder) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t begin = at + key.size();
    while (begin < text.size() && text[begin] == ' ') ++begin;
    size_t end = begin;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > begin) text.replace(begin, end - begin, placeholder);
  }
}

}  // namespace orvinta::cli::testing
