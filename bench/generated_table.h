#pragma once

// The generated table that the benchmarks of several packages share.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/number.h"
#include "parser/table.h"

namespace orvinta::bench {

inline constexpr size_t kGeneratedRows = 1'000'000;

// A generated table of 20 columns: six numbers, three dates (two plain, one
// with times), five categories, three booleans, two free texts and a text
// identifier, with some missing cells.
inline parser::Table GeneratedTable(size_t rows) {
  using parser::Column;
  using parser::ColumnBuilder;
  using parser::TableBuilder;
  using parser::Type;
  std::vector<Column> cols = {
      {"price", Type::kNumber},        {"qty", Type::kNumber},      {"amount", Type::kNumber},
      {"discount_pct", Type::kNumber}, {"balance", Type::kNumber},  {"score", Type::kNumber},
      {"order_date", Type::kDate},     {"ship_date", Type::kDate},  {"created_at", Type::kDate},
      {"region", Type::kString},       {"category", Type::kString}, {"city", Type::kString},
      {"status", Type::kString},       {"segment", Type::kString},  {"paid", Type::kBoolean},
      {"returned", Type::kBoolean},    {"vip", Type::kBoolean},     {"comment", Type::kString},
      {"customer", Type::kString},     {"order_id", Type::kString},
  };
  TableBuilder b(cols);
  b.Reserve(rows);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> normal(500, 120);
  auto chance = [&](double p) { return unit(rng) < p; };
  static const char* kRegions[] = {"North", "South", "East",   "West",
                                   "Центр", "Урал",  "Сибирь", "Юг"};
  static const char* kStatus[] = {"new", "paid", "shipped", "cancelled"};
  static const char* kSegments[] = {"retail", "wholesale", "online"};
  static const char* kWords[] = {"fast", "delivery", "good",  "товар",   "отличный", "late",
                                 "box",  "damaged",  "again", "спасибо", "quality",  "price"};
  char buf[128];
  auto date = [&](int64_t day) {
    int y = 2021 + static_cast<int>(day / 365);
    int m = 1 + static_cast<int>(day % 365) / 31;
    int d = 1 + static_cast<int>(day % 28);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return std::string(buf);
  };
  for (size_t r = 0; r < rows; ++r) {
    auto c = [&](size_t i) -> ColumnBuilder& { return b.ColumnAt(i); };
    if (chance(0.05)) {
      c(0).AppendNull();
    } else {
      c(0).AppendNumber(static_cast<double>(static_cast<int64_t>(unit(rng) * 100000)) / 100);
    }
    c(1).AppendNumber(static_cast<double>(1 + rng() % 100));
    c(2).AppendNumber(normal(rng));
    if (chance(0.1)) {
      c(3).AppendNull();
    } else {
      c(3).AppendNumber(unit(rng));
    }
    c(4).AppendNumber(normal(rng) * 1000);
    c(5).AppendNumber(chance(0.01) ? -0.0 : static_cast<double>(rng() % 11) - 5);
    int64_t day = static_cast<int64_t>(rng() % 1000);
    c(6).AppendText(date(day));
    if (chance(0.2)) {
      c(7).AppendNull();
    } else {
      c(7).AppendText(date(day + 3));
    }
    std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02dZ", date(day).c_str(),
                  static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
                  static_cast<int>(rng() % 60));
    c(8).AppendText(buf);
    c(9).AppendText(kRegions[rng() % 8]);
    std::snprintf(buf, sizeof buf, "category-%02d", static_cast<int>(rng() % 50));
    c(10).AppendText(buf);
    std::snprintf(buf, sizeof buf, "Город %d", static_cast<int>(rng() % 500));
    c(11).AppendText(buf);
    c(12).AppendText(kStatus[rng() % 4]);
    if (chance(0.3)) {
      c(13).AppendNull();
    } else {
      c(13).AppendText(kSegments[rng() % 3]);
    }
    c(14).AppendBool(chance(0.7));
    if (chance(0.05)) {
      c(15).AppendNull();
    } else {
      c(15).AppendBool(chance(0.1));
    }
    c(16).AppendBool(chance(0.02));
    if (chance(0.4)) {
      c(17).AppendNull();
    } else {
      std::string text;
      for (int w = 0; w < 3 + static_cast<int>(rng() % 6); ++w) {
        text += kWords[rng() % 12];
        text += ' ';
      }
      text += std::to_string(rng() % 100000);
      c(17).AppendText(text);
    }
    std::snprintf(buf, sizeof buf, "customer%06d@example.org", static_cast<int>(rng() % 400000));
    c(18).AppendText(buf);
    std::snprintf(buf, sizeof buf, "ORD-%08zu", r);
    c(19).AppendText(buf);
  }
  return b.Finish();
}

// The generated table of kGeneratedRows rows, built once per process.
inline const parser::Table& SharedGeneratedTable() {
  static const parser::Table t = GeneratedTable(kGeneratedRows);
  return t;
}

// The first rows of a table as CSV: a header, then one line per row; null
// cells empty, numbers in their shortest JSON form, booleans as true and
// false, texts quoted when they hold a comma, a quote or a line break.
inline std::string TableCSV(const parser::Table& t, size_t rows) {
  std::string out;
  out.reserve(rows * 128);
  auto text = [&out](std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
      out.append(s);
      return;
    }
    out.push_back('"');
    for (char c : s) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  };
  for (size_t c = 0; c < t.ColumnCount(); ++c) {
    if (c > 0) out.push_back(',');
    text(t.Columns()[c].Name);
  }
  out.push_back('\n');
  for (size_t r = 0; r < rows && r < t.RowCount(); ++r) {
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      if (c > 0) out.push_back(',');
      parser::Cell cell = t.At(r, c);
      switch (cell.Kind()) {
        case parser::CellKind::kNull:
          break;
        case parser::CellKind::kNumber:
          base::AppendJSONFloat(out, cell.Number());
          break;
        case parser::CellKind::kBool:
          out.append(cell.Bool() ? "true" : "false");
          break;
        case parser::CellKind::kText:
          text(cell.Text());
          break;
      }
    }
    out.push_back('\n');
  }
  return out;
}

// The generated table of kGeneratedRows rows as CSV (about 125 MB), built
// once per process.
inline const std::string& SharedGeneratedCSV() {
  static const std::string csv = TableCSV(SharedGeneratedTable(), kGeneratedRows);
  return csv;
}

}  // namespace orvinta::bench
