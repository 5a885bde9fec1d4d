#pragma once

// The content builders of a page: statements with their evidence cards, the
// rows of the checks registry and the data-quality tables. Each is a pure
// function of its arguments and the wording table of the page language.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "parser/table.h"
#include "plan/plan.h"
#include "render/internal/labels.h"
#include "results/results.h"

namespace orvinta::render {

// An evidence card names at most this many group lines, a registry row this
// many.
inline constexpr size_t kEvidenceGroupLines = 5;
inline constexpr size_t kRegistryGroupLines = 3;

// The computed result behind a statement.
struct evidenceCard {
  std::string ID;
  std::string Value;    // the value line
  std::string Details;  // stats, group lines and filter; possibly empty
  std::string Method;
  std::string Sample;     // "<valid> of <total>"
  std::string Stability;  // possibly empty
  std::string Limit;      // the limitation; possibly empty
  friend bool operator==(const evidenceCard&, const evidenceCard&) = default;
};

// One statement as the page shows it.
struct statementData {
  std::string Confidence;  // as the plan gives it; a style class on the page
  std::string ConfidenceLabel;
  std::string Text;
  std::string Alternatives;
  std::string Refutes;
  std::optional<evidenceCard> Evidence;  // absent when no known result is cited
  friend bool operator==(const statementData&, const statementData&) = default;
};

// The statements of one card with the labels they are shown with; a card
// without statements has an empty block (no items, empty labels).
struct statementsBlock {
  std::string AlternativesLabel;
  std::string RefutedByLabel;
  std::string EvidenceSummary;
  std::string EvidenceValue;
  std::string EvidenceMethod;
  std::string EvidenceSample;
  std::string EvidenceLimit;
  std::vector<statementData> Items;
  friend bool operator==(const statementsBlock&, const statementsBlock&) = default;
};

// One row of the checks registry.
struct registryRow {
  std::string ID;
  std::string Op;  // "<op> · <dataset> (<columns>)"
  std::string Question;
  std::string Result;
  std::string Sample;
  friend bool operator==(const registryRow&, const registryRow&) = default;
};

// One line of a data-quality table.
struct qualityColumn {
  std::string Name;
  std::string Type;  // "string", "number", "boolean" or "date"
  int64_t Nulls = 0;
  std::string NullPct;
  std::string Range;  // possibly empty
  friend bool operator==(const qualityColumn&, const qualityColumn&) = default;
};

// The data-quality table of one dataset.
struct qualityDataset {
  std::string Name;
  std::string RowsLabel;
  std::string DuplicatesLabel;
  std::vector<qualityColumn> Columns;
  std::vector<std::string> Diags;  // type-inference diagnostic lines
  friend bool operator==(const qualityDataset&, const qualityDataset&) = default;
};

// The statements block of a card; a statement citing a result found in
// results gets its evidence card.
statementsBlock statementDataList(std::span<const plan::Statement> statements,
                                  const std::map<std::string, results::Result>& results,
                                  const labels& l);

evidenceCard buildEvidenceCard(const results::Result& r, const labels& l);

// The details of a result, joined by "; ": its stats in byte order of their
// names, for the group and period operations at most maxGroups group lines
// and a count of the rest, and its filter.
std::string evidenceDetails(size_t maxGroups, const results::Result& r);

// One row per result, in order; no rows for no results.
std::vector<registryRow> buildRegistryRows(std::span<const results::Result> results,
                                           const labels& l);

// A number in the general form: shortest digits, exponent form for an
// exponent below -4 or from 6 on (1e-05, 1.5e+06), "NaN", "+Inf", "-Inf".
std::string renderNum(double v);

// One data-quality table per named table, in order, from the table's
// profile when it has one, else from a profile made here.
std::vector<qualityDataset> buildQuality(std::span<const plan::NamedTable> tables, const labels& l);

// One line per column that stayed text although it looked like another
// type: what it looked like, how many values were recognised, the reasons
// and the first offending cells. A column with no candidate type says that
// no value was recognised instead.
std::vector<std::string> inferenceDiags(const parser::Table& table, const labels& l);

// The candidate type as the Russian lines name it.
std::string candidateRu(std::string_view candidate);

}  // namespace orvinta::render
