#pragma once

// The data contract: an optional JSON document, given by the operator, that
// declares per dataset the observation unit, the row grain and per column a
// role, a unit and a weight flag, together with a calendar and a short
// analysis goal. It only overrides what column classification found.
//
// A File is read strictly (an unknown or repeated key, or anything after the
// document, is an error) and checked as a whole before anything of it is
// used; Resolve then gives one dataset's overrides or an error, so a
// contract is never partly applied. Reading a contract opens no path but
// the one given to Load. Everything here is safe to call concurrently.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsonx/fields.h"
#include "parser/table.h"
#include "semantics/semantics.h"

namespace orvinta::meta {

// A contract file larger than this is refused unread.
inline constexpr size_t kMaxFileBytes = size_t{8} << 20;
// "analysis_goal" may hold at most this many bytes.
inline constexpr size_t kMaxAnalysisGoalBytes = 512;

// The entry of the dataset name that applies to every dataset.
inline constexpr std::string_view kAllDatasets = "*";

// One column's declarations; each may be left out.
struct ColumnMeta {
  std::string Role;  // a role name, checked by Resolve
  std::string Unit;
  bool Weight = false;
  friend bool operator==(const ColumnMeta&, const ColumnMeta&) = default;
};
constexpr auto JSONFields(jsonx::Tag<ColumnMeta>) {
  return jsonx::Fields(jsonx::Field("role", &ColumnMeta::Role, jsonx::kOmitEmpty),
                       jsonx::Field("unit", &ColumnMeta::Unit, jsonx::kOmitEmpty),
                       jsonx::Field("weight", &ColumnMeta::Weight, jsonx::kOmitEmpty));
}

// One dataset's declarations; each may be left out.
struct DatasetMeta {
  std::string ObservationUnit;  // what one row describes
  std::string Grain;            // "day", "week", "month", "quarter" or "event"
  std::map<std::string, ColumnMeta> Columns;
  friend bool operator==(const DatasetMeta&, const DatasetMeta&) = default;
};
constexpr auto JSONFields(jsonx::Tag<DatasetMeta>) {
  return jsonx::Fields(
      jsonx::Field("observation_unit", &DatasetMeta::ObservationUnit, jsonx::kOmitEmpty),
      jsonx::Field("grain", &DatasetMeta::Grain, jsonx::kOmitEmpty),
      jsonx::Field("columns", &DatasetMeta::Columns, jsonx::kOmitEmpty));
}

// The contract's calendar.
struct Calendar {
  std::string WeekStart;        // "mon" or "sun"; empty means Monday
  int64_t FiscalYearStart = 0;  // month 1-12 in which the fiscal year starts; 0 means none
  friend bool operator==(const Calendar&, const Calendar&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Calendar>) {
  return jsonx::Fields(
      jsonx::Field("week_start", &Calendar::WeekStart, jsonx::kOmitEmpty),
      jsonx::Field("fiscal_year_start", &Calendar::FiscalYearStart, jsonx::kOmitEmpty));
}

// The resolved contract of one dataset.
struct Dataset {
  std::string ObservationUnit;
  std::string Grain;
  semantics::Overrides Overrides;  // by column name; empty without column entries
  friend bool operator==(const Dataset&, const Dataset&) = default;
};

// A contract document. Built by Load or Decode and only read afterwards.
struct File {
  // Dataset name, or "*" for every dataset, to its declarations. Always set
  // in a File that Decode returned.
  std::optional<std::map<std::string, DatasetMeta>> Datasets;
  std::optional<meta::Calendar> Calendar;
  std::string AnalysisGoal;

  // Fails unless every key of Datasets other than "*" is one of names.
  base::Expected<void> ValidateDatasets(std::span<const std::string> names) const;

  // The contract of the dataset name with the given columns: the "*" entry
  // gives defaults and the dataset's own entry wins field by field (a weight
  // set in either holds). Fails when a declared column is not among columns
  // (exact names) or declares a role that is not a role name.
  base::Expected<Dataset> Resolve(std::string_view name,
                                  std::span<const parser::Column> columns) const;

  friend bool operator==(const File&, const File&) = default;
};
constexpr auto JSONFields(jsonx::Tag<File>) {
  return jsonx::Fields(jsonx::Field("datasets", &File::Datasets),
                       jsonx::Field("calendar", &File::Calendar, jsonx::kOmitEmpty),
                       jsonx::Field("analysis_goal", &File::AnalysisGoal, jsonx::kOmitEmpty));
}

// The grain names, in the order messages list them.
std::span<const std::string_view> GrainNames() noexcept;

// Reads the contract at path (at most kMaxFileBytes) and decodes it.
// Errors: "meta: read <path>: <cause>", "meta: <path>: <Decode's error>".
base::Expected<File> Load(const std::string& path);

// Decodes and checks a contract; the first failing check is the error, with
// no layer prefix (a caller that decodes inline text adds "meta: "):
// "not valid JSON: <reader's message>", a missing or null "datasets", a
// calendar week start or fiscal-year month out of range, an analysis goal
// over kMaxAnalysisGoalBytes, a dataset grain that is not a grain name.
base::Expected<File> Decode(std::string_view data);

}  // namespace orvinta::meta
