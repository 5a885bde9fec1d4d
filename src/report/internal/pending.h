#pragma once

// STAND-IN records of packages that are not in this tree yet. Each mirrors
// the fields the run driver reads; the coordinator replaces each with the
// real type when its package is merged:
//   ExtractedDataset  -> llm::ExtractedDataset

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parser/table.h"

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

}  // namespace orvinta::report
