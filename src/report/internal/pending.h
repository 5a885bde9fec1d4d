#pragma once

// The records of lower packages as the run's steps name them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "llm/extract.h"
#include "parser/table.h"

namespace orvinta::report {

// One dataset extracted from free text.
using ExtractedDataset = llm::ExtractedDataset;

}  // namespace orvinta::report
