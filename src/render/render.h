#pragma once

// Package render: the report page and the brief page, their wording in
// English and Russian, the finishing of chart specs for the page, and the
// content builders of the page (KPI tiles, values tables, statements with
// their evidence, the checks registry, data quality and provenance).
//
// Everything here is a pure function of its arguments: no files, no state.
// The wording tables and compiled patterns are built once and only read, so
// every function may run on several threads at once. Failures are error
// values whose messages begin "render: ".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "plan/plan.h"

namespace orvinta::render {

struct labels;

// The text of a render failure as the user reads it: the renderer's own
// messages carry their "render: " prefix already, any other text gets it
// once, so a run never shows "render: render:".
std::string ErrorText(const base::Error& err);

// "ru" or "en" for a report-language value, recognising Russian in any
// letter case and with "-" or "_" ("ru", "RU", "ru_RU", "Russian",
// "русский"); everything else, the empty value included, is "en".
std::string_view CanonicalLang(std::string_view value);

// Writes units into the axis titles of x and y: a channel object whose
// field (as written in the spec) has a non-empty unit and that has no title
// of its own, neither on the channel nor on its axis, gets the axis title
// "<field>, <unit>". units may be null or empty: the spec is then handed
// back as it is. Never modifies spec; a spec without a change comes back
// with its very member values.
plan::ChartSpec EnsureAxisUnits(const plan::ChartSpec& spec,
                                const std::map<std::string, std::string>* units);

// ---- Provenance of datasets extracted from free text ----

// One anchored row: its source fragment, its kind as the extraction gives it
// ("fact" when it gives none) and whether the binding was confirmed.
struct ProvenanceAnchor {
  std::string Source;
  std::string Kind;
  bool Confirmed = false;

  // The kind as the page shows it: fact, plan and correction worded on
  // Russian pages, anything else as stored.
  std::string KindLabel(const labels& l) const;

  friend bool operator==(const ProvenanceAnchor&, const ProvenanceAnchor&) = default;
};
constexpr auto JSONFields(jsonx::Tag<ProvenanceAnchor>) {
  using jsonx::Field;
  return jsonx::Fields(Field("source", &ProvenanceAnchor::Source),
                       Field("kind", &ProvenanceAnchor::Kind),
                       Field("confirmed", &ProvenanceAnchor::Confirmed));
}

// The unit of one column.
struct ProvenanceUnit {
  std::string Column;
  std::string Unit;
  friend bool operator==(const ProvenanceUnit&, const ProvenanceUnit&) = default;
};
constexpr auto JSONFields(jsonx::Tag<ProvenanceUnit>) {
  using jsonx::Field;
  return jsonx::Fields(Field("column", &ProvenanceUnit::Column),
                       Field("unit", &ProvenanceUnit::Unit));
}

// At most this many anchors are listed; the rest are counted in MoreAnchors.
inline constexpr size_t kMaxProvenanceAnchors = 10;

// The provenance of one extracted dataset, as the run artifact stores it
// under "provenance". Invariants the run pipeline keeps: RowsConfirmed <=
// RowsAnchored <= RowsTotal, and RowsAnchored = Anchors.size() + MoreAnchors
// with at most kMaxProvenanceAnchors anchors.
struct ProvenanceDataset {
  std::string Name;
  std::string Description;
  std::vector<std::string> Quotes;  // source passages quoted by the extraction
  int64_t RowsTotal = 0;
  int64_t RowsAnchored = 0;
  int64_t RowsConfirmed = 0;
  std::vector<ProvenanceAnchor> Anchors;  // the first anchored rows, in row order
  int64_t MoreAnchors = 0;
  std::string EntityColumn;
  std::string PeriodColumn;
  std::vector<ProvenanceUnit> Units;  // in ascending byte order of the columns
  bool AmbiguousNotation = false;

  // One line: rows, anchored and confirmed counts, then the entity and
  // period columns, the units and the ambiguity note where present.
  std::string SummaryLine(const labels& l) const;

  friend bool operator==(const ProvenanceDataset&, const ProvenanceDataset&) = default;
};
constexpr auto JSONFields(jsonx::Tag<ProvenanceDataset>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("name", &ProvenanceDataset::Name),
      Field("description", &ProvenanceDataset::Description, kOmitEmpty),
      Field("quotes", &ProvenanceDataset::Quotes, kOmitEmpty),
      Field("rows_total", &ProvenanceDataset::RowsTotal),
      Field("rows_anchored", &ProvenanceDataset::RowsAnchored),
      Field("rows_confirmed", &ProvenanceDataset::RowsConfirmed),
      Field("anchors", &ProvenanceDataset::Anchors, kOmitEmpty),
      Field("more_anchors", &ProvenanceDataset::MoreAnchors, kOmitEmpty),
      Field("entity_column", &ProvenanceDataset::EntityColumn, kOmitEmpty),
      Field("period_column", &ProvenanceDataset::PeriodColumn, kOmitEmpty),
      Field("units", &ProvenanceDataset::Units, kOmitEmpty),
      Field("ambiguous_notation", &ProvenanceDataset::AmbiguousNotation, kOmitEmpty));
}

}  // namespace orvinta::render
