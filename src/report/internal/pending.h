#pragma once

// STAND-IN records of packages that are not in this tree yet. Each mirrors
// the fields the run driver reads; the coordinator replaces each with the
// real type when its package is merged:
//   ExtractedDataset  -> llm::ExtractedDataset
//   RunMeta           -> render::RunMeta
//   ProvenanceDataset -> render::ProvenanceDataset
//   PageOptions       -> render::PageOptions

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parser/table.h"
#include "results/results.h"

namespace orvinta::report {

// STAND-IN: one dataset extracted from free text.
struct ExtractedDataset {
  std::string Name;
  std::string Description;
  parser::Table Table;
  std::vector<std::string> Quotes;
  bool VerifiedOrigin = false;
  std::vector<std::string> RowSources;  // one per row; empty: the row is not anchored
  std::vector<std::string> RowKinds;
  std::vector<bool> BindingConfirmed;
  std::optional<std::map<std::string, std::string>> Units;
  std::string EntityColumn;
  std::string PeriodColumn;
  bool AmbiguousNotation = false;
};

// STAND-IN: where a page came from.
struct RunMeta {
  std::string Track;
  std::string Origin;
  std::string Model;
  std::string Tool;
  std::vector<std::string> Notes;
};

// STAND-IN: the provenance of one extracted dataset on the page.
struct ProvenanceDataset {
  std::string Name;
};

// Dataset name to (column name to unit).
using AxisUnits = std::map<std::string, std::map<std::string, std::string>>;

// STAND-IN: the options of the page renderer.
struct PageOptions {
  std::string Title;
  std::string Lang;
  const RunMeta* Meta = nullptr;
  std::vector<results::Result> Registry;
  std::vector<ProvenanceDataset> Provenance;
  std::optional<AxisUnits> Units;
};

}  // namespace orvinta::report
