#pragma once

// Datasets extracted from free text, with their provenance.
//
// Free text is never parsed as a table: Client::ExtractDatasets sends the
// whole text to the model and accepts its reply only when every number of
// every dataset is found in the text as written and every row source is a
// verbatim fragment of it. What a dataset carries besides its table says how
// far each row is tied to the text.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parser/table.h"

namespace orvinta::llm {

// One dataset extracted from free text. RowSources, RowKinds and
// BindingConfirmed hold one entry per table row.
struct ExtractedDataset {
  std::string Name{};                 // trimmed; unique among the reply's datasets
  std::string Description{};          // trimmed, at most 240 bytes
  parser::Table Table{};              // typed from the declared columns
  std::vector<std::string> Quotes{};  // as the model gave them, each found in the text
  bool VerifiedOrigin = false;        // at least one quote was given
  // The row's source fragment with its white space collapsed; empty for a
  // row without source (not anchored).
  std::vector<std::string> RowSources{};
  std::vector<std::string> RowKinds{};  // "fact", "plan" or "correction"
  // The fragment ties the row to exactly this row; false without a source.
  std::vector<bool> BindingConfirmed{};
  // Column name -> unit (at most 64 bytes); absent when no column has one.
  std::optional<std::map<std::string, std::string>> Units{};
  std::string EntityColumn{};  // a column name, or empty
  std::string PeriodColumn{};  // a column name, or empty
  // Some number was found only through a notation that reads two ways
  // (1,234 or 1.234 read as thousands).
  bool AmbiguousNotation = false;

  friend bool operator==(const ExtractedDataset&, const ExtractedDataset&) = default;
};

}  // namespace orvinta::llm
