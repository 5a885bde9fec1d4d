#pragma once

// STAND-IN records of packages that are not in this tree yet. Each mirrors
// the fields the run driver reads; the coordinator replaces each with the
// real type when its package is merged:
//   RunMeta           -> render::RunMeta
//   ProvenanceDataset -> render::ProvenanceDataset
//   PageOptions       -> render::PageOptions

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "llm/extract.h"
#include "parser/table.h"
#include "results/results.h"

namespace orvinta::report {

// One dataset extracted from free text.
using ExtractedDataset = llm::ExtractedDataset;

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
