#pragma once

// Records of other packages under the names the run driver gives them.

#include "llm/extract.h"

namespace orvinta::report {

// One dataset extracted from free text.
using ExtractedDataset = llm::ExtractedDataset;

}  // namespace orvinta::report
