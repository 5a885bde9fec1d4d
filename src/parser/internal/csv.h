#pragma once

// The CSV reader with a chosen cut of its body, for the tests and the fuzzer
// that hold the cuts against each other. Not for use outside src/parser.

#include <cstddef>
#include <functional>

#include "base/error.h"
#include "parser/table.h"

namespace orvinta::parser::internal {

// parseCSV with the records after the header read in chunks of about
// chunkBytes (0: in one piece), whatever the thread count; parseCSV chooses
// the size from the input and reads in one piece on one thread. The table
// and every error are the same for every cut. betweenPasses, when given, is
// called once the records have been read and before the second pass over
// the columns that turned out text: there a test writes into the input, as
// another program may write into a mapped file.
base::Expected<Table> parseCSVChunked(TextHeap input, size_t chunkBytes,
                                      std::function<void()> betweenPasses = {});

}  // namespace orvinta::parser::internal
