/*
 * Maps the transform types to the JSON objects that jsonx reads and writes. Each JSONFields
 * overload, chosen by its jsonx::Tag type, pairs each JSON key with the member it fills. The flags
 * set per field decide whether a key may be left out of the written form: kOmitEmpty lets it go,
 * and kNullWhenEmpty keeps it as null. The Spec mapping gathers the request parts (filter, bin,
 * period, aggregates, sort rules), while CellStats and Sample carry the counts ApplyDetailed
 * reports.
 */
#pragma once

// The JSON forms of the parts of a Spec and of the counts ApplyDetailed
// reports, for the strict reader and the writer of package jsonx.

#include "jsonx/fields.h"
#include "transform/transform.h"

namespace orvinta::transform {

constexpr auto JSONFields(jsonx::Tag<Bin>) {
  // Only "column" lacks the omit-empty flag, so it is the one key of a bin that is written even
  // when its text is empty.
  return jsonx::Fields(jsonx::Field("column", &Bin::Column),
                       jsonx::Field("steps", &Bin::Steps, jsonx::kOmitEmpty),
                       jsonx::Field("min", &Bin::Min, jsonx::kOmitEmpty),
                       jsonx::Field("max", &Bin::Max, jsonx::kOmitEmpty));
}

constexpr auto JSONFields(jsonx::Tag<Period>) {
  // Neither key carries a flag, so every written period has both its column and its grain.
  return jsonx::Fields(jsonx::Field("column", &Period::Column),
                       jsonx::Field("grain", &Period::Grain));
}

constexpr auto JSONFields(jsonx::Tag<Filter>) {
  // Every key is omit-empty because a node uses only one shape: the combinators all, any and not,
  // or the leaf column, op and value.
  return jsonx::Fields(jsonx::Field("all", &Filter::All, jsonx::kOmitEmpty),
                       jsonx::Field("any", &Filter::Any, jsonx::kOmitEmpty),
                       jsonx::Field("not", &Filter::Not, jsonx::kOmitEmpty),
                       jsonx::Field("column", &Filter::Column, jsonx::kOmitEmpty),
                       jsonx::Field("op", &Filter::Op, jsonx::kOmitEmpty),
                       jsonx::Field("value", &Filter::Value, jsonx::kOmitEmpty));
}

constexpr auto JSONFields(jsonx::Tag<Agg>) {
  // "op" is the one key always written; "column" carries the omit-empty flag since a count needs
  // no column, and "den" belongs only to ratio_of_sums.
  return jsonx::Fields(jsonx::Field("column", &Agg::Column, jsonx::kOmitEmpty),
                       jsonx::Field("op", &Agg::Op),
                       jsonx::Field("den", &Agg::Den, jsonx::kOmitEmpty));
}

constexpr auto JSONFields(jsonx::Tag<SortRule>) {
  // "field" is always written, while "desc" carries the omit-empty flag.
  return jsonx::Fields(jsonx::Field("field", &SortRule::Field),
                       jsonx::Field("desc", &SortRule::Desc, jsonx::kOmitEmpty));
}

constexpr auto JSONFields(jsonx::Tag<CellStats>) {
  // The JSON keys are snake_case, unlike the member names: NValid is read and written as
  // "n_valid".
  return jsonx::Fields(jsonx::Field("rows", &CellStats::Rows),
                       jsonx::Field("n_valid", &CellStats::NValid),
                       jsonx::Field("n_missing", &CellStats::NMissing),
                       jsonx::Field("available", &CellStats::Available));
}

constexpr auto JSONFields(jsonx::Tag<Sample>) {
  // No flags, so all four keys are always written, the filter description included.
  return jsonx::Fields(
      jsonx::Field("total", &Sample::Total), jsonx::Field("included", &Sample::Included),
      jsonx::Field("excluded", &Sample::Excluded), jsonx::Field("filter", &Sample::Filter));
}

// "aggs" is always written: an empty list as null, like a list never set.
constexpr auto JSONFields(jsonx::Tag<Spec>) {
  // The keys follow the request's own spelling, "groupBy" in camelCase, unlike the snake_case
  // count keys above.
  return jsonx::Fields(jsonx::Field("filter", &Spec::Filter, jsonx::kOmitEmpty),
                       jsonx::Field("bin", &Spec::Bin, jsonx::kOmitEmpty),
                       jsonx::Field("period", &Spec::Period, jsonx::kOmitEmpty),
                       jsonx::Field("groupBy", &Spec::GroupBy, jsonx::kOmitEmpty),
                       jsonx::Field("aggs", &Spec::Aggs, jsonx::kNullWhenEmpty),
                       jsonx::Field("sort", &Spec::Sort, jsonx::kOmitEmpty),
                       jsonx::Field("limit", &Spec::Limit, jsonx::kOmitEmpty),
                       jsonx::Field("other", &Spec::Other, jsonx::kOmitEmpty));
}

}  // namespace orvinta::transform
