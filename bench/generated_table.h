#pragma once

// The generated table and the generated CSV that the benchmarks of several
// packages share.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

namespace csvgen {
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

inline void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A fixed-point decimal with the given number of fraction digits.
inline void appendFixed(std::string& out, int64_t scaled, int digits) {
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

inline void appendDate(std::string& out, Rng& rng) {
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

inline constexpr std::string_view kRegions[] = {"North", "South", "East", "West", "Central"};
inline constexpr std::string_view kProducts[] = {"Widget", "Gadget",   "Doohickey",
                                                 "Gizmo",  "Sprocket", "Thingamajig"};
inline constexpr std::string_view kCities[] = {"Tver", "Kazan", "Omsk", "Perm", "Samara", "Ufa"};
inline constexpr std::string_view kNotes[] = {
    "\"On time, no issues\"", "\"Late, customer said \"\"fine\"\"\"", "\"Returned\"",
    "\"Damaged in transit, replaced\"", "ok"};

}  // namespace csvgen

// A generated CSV of rows rows and 20 columns: numbers, dates, categories,
// booleans, quoted text and missing cells (about 125 bytes a row).
inline std::string GeneratedCSV(size_t rows) {
  using namespace csvgen;
  Rng rng;
  std::string out;
  out.reserve(rows * 130);
  out +=
      "id,date,region,product,paid,amount,qty,price,note,ratio,score,discount,city,"
      "returned,delta,shipped,code,weight,rating,year\n";
  for (size_t r = 0; r < rows; ++r) {
    appendInt(out, static_cast<int64_t>(r) + 1);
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
}

// A generated CSV of rows rows of ten number columns, whose page without the
// model is one scatter of every row: short numbers (integers below 100 and
// tenths below 10 in turn, about 32 bytes a row, like a table of readings)
// or hundredths below 1000 (about 69 bytes a row).
inline std::string NumbersCSV(size_t rows, bool shortNumbers) {
  using namespace csvgen;
  constexpr int kColumns = 10;
  Rng rng;
  std::string out;
  out.reserve(rows * (shortNumbers ? 34 : 71));
  out += "m0,m1,m2,m3,m4,m5,m6,m7,m8,m9\n";
  for (size_t r = 0; r < rows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      if (c > 0) out.push_back(',');
      if (!shortNumbers) {
        appendFixed(out, rng.below(100000), 2);
      } else if (c % 2 == 0) {
        // Below 100: one or two digits.
        const int v = rng.below(100);
        if (v >= 10) out.push_back(static_cast<char>('0' + v / 10));
        out.push_back(static_cast<char>('0' + v % 10));
      } else {
        appendFixed(out, rng.below(100), 1);
      }
    }
    out.push_back('\n');
  }
  return out;
}

// The generated CSV of kGeneratedRows rows (about 125 MB), built once per
// process.
inline const std::string& SharedGeneratedCSV() {
  static const std::string csv = GeneratedCSV(kGeneratedRows);
  return csv;
}

}  // namespace orvinta::bench
