#pragma once

// Column profiles and the data language.
//
// Build describes a table in one scan per column: counts, nulls, distinct
// values, the range and spread of number columns, the most frequent values of
// text and boolean columns, the first and last date of date columns, rows that
// repeat an earlier row, and the patterns in which cells are missing together.
// DataLanguage tells the report language of a run from its tables' texts.
//
// Both are pure functions of their input, never fail and may run concurrently
// on the same unchanged tables. A Profile belongs to the caller and does not
// follow later changes of its table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "parser/table.h"
#include "parser/table_json.h"

namespace orvinta::profile {

// At most this many values are listed in ColumnProf::Top.
inline constexpr size_t kMaxTopValues = 8;
// A top value longer than this many characters is shortened.
inline constexpr size_t kMaxTopValueRunes = 24;
// At most this many missing-value patterns are listed.
inline constexpr size_t kMaxMissingPatterns = 8;

// One frequent value: its text (shortened when long) and its number of cells.
struct KV {
  std::string V;
  int64_t N = 0;
  friend bool operator==(const KV&, const KV&) = default;
};
constexpr auto JSONFields(jsonx::Tag<KV>) {
  return jsonx::Fields(jsonx::Field("v", &KV::V), jsonx::Field("n", &KV::N));
}

// The profile of one column. Optional numbers are left out of the JSON when
// absent.
struct ColumnProf {
  std::string Name;
  parser::Type Type = parser::Type::kString;
  int64_t Count = 0;          // cells holding a value (finite numbers, booleans, texts)
  int64_t Nulls = 0;          // null cells
  int64_t Card = 0;           // distinct values among the counted cells
  std::optional<double> Min;  // number columns: the smallest finite number
  std::optional<double> Max;
  // Date columns with a value: the earliest and the latest date text, or one
  // text when they are the same.
  std::vector<std::string> Dates;
  // Text and boolean columns: the most frequent values, most frequent first,
  // ties in order of first appearance.
  std::vector<KV> Top;
  std::optional<double> Mean;
  std::optional<double> Median;
  std::optional<double> Q1;
  std::optional<double> Q3;
  std::optional<double> StdDev;  // population form (divisor n)
  std::optional<double> IQR;
  std::optional<double> MAD;  // median absolute deviation, unscaled
  bool TopComplete = false;   // Top lists every distinct value
  friend bool operator==(const ColumnProf&, const ColumnProf&) = default;
};
constexpr auto JSONFields(jsonx::Tag<ColumnProf>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("name", &ColumnProf::Name), Field("type", &ColumnProf::Type),
      Field("count", &ColumnProf::Count), Field("nulls", &ColumnProf::Nulls),
      Field("card", &ColumnProf::Card), Field("min", &ColumnProf::Min, kOmitEmpty),
      Field("max", &ColumnProf::Max, kOmitEmpty), Field("dates", &ColumnProf::Dates, kOmitEmpty),
      Field("top", &ColumnProf::Top, kOmitEmpty), Field("mean", &ColumnProf::Mean, kOmitEmpty),
      Field("median", &ColumnProf::Median, kOmitEmpty), Field("q1", &ColumnProf::Q1, kOmitEmpty),
      Field("q3", &ColumnProf::Q3, kOmitEmpty), Field("stddev", &ColumnProf::StdDev, kOmitEmpty),
      Field("iqr", &ColumnProf::IQR, kOmitEmpty), Field("mad", &ColumnProf::MAD, kOmitEmpty),
      Field("top_complete", &ColumnProf::TopComplete, kOmitEmpty));
}

// Columns that are missing together, and in how many rows exactly these are.
struct MissingPattern {
  std::vector<std::string> Columns;  // in ascending byte order
  int64_t Rows = 0;
  friend bool operator==(const MissingPattern&, const MissingPattern&) = default;
};
constexpr auto JSONFields(jsonx::Tag<MissingPattern>) {
  return jsonx::Fields(jsonx::Field("columns", &MissingPattern::Columns),
                       jsonx::Field("rows", &MissingPattern::Rows));
}

// The profile of one table.
struct Profile {
  int64_t Rows = 0;
  std::vector<ColumnProf> Columns;  // in column order
  int64_t FullDuplicates = 0;       // rows that repeat an earlier row cell for cell
  // The most frequent patterns, most frequent first, ties in order of first
  // appearance; MissingPatternsOther counts the rows of all further ones.
  std::vector<MissingPattern> MissingPatterns;
  int64_t MissingPatternsOther = 0;
  friend bool operator==(const Profile&, const Profile&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Profile>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("rows", &Profile::Rows), Field("cols", &Profile::Columns),
                       Field("full_duplicates", &Profile::FullDuplicates, kOmitEmpty),
                       Field("missing_patterns", &Profile::MissingPatterns, kOmitEmpty),
                       Field("missing_patterns_other", &Profile::MissingPatternsOther, kOmitEmpty));
}

// The profile of a table. The table's type diagnostics are not consulted.
// Cost: one scan per column plus one pass over the rows; no copy of the table.
Profile Build(const parser::Table& table);

// "ru" when characters of the Cyrillic script make up at least 0.2 of the
// Cyrillic and Latin characters in the column names and text cells of all
// tables, letters or not; "en" otherwise, also when there are none.
std::string_view DataLanguage(std::span<const parser::Table> tables);

// The compact JSON text of a profile (jsonx::Encode writes one into a larger
// document): keys in declaration order; absent optional numbers, empty
// "dates", "top" and "missing_patterns", zero "full_duplicates" and
// "missing_patterns_other" and a false "top_complete" left out. A profile
// from Build always writes; one changed to hold a NaN or an infinity makes
// the writer fail.
base::Expected<std::string> ToJSON(const Profile& profile);

}  // namespace orvinta::profile
