#pragma once

// The JSON table reader with a call between its two readings of the input,
// for the tests. Not for use outside src/parser.

#include <functional>

#include "base/error.h"
#include "parser/table.h"

namespace orvinta::parser::internal {

// parseJSON over records, calling betweenPasses once the records have been
// read and before they are read again for the columns that turned out text:
// there a test writes into the input, as another program may write into a
// mapped file.
base::Expected<Table> parseJSONBetweenPasses(TextHeap input, std::function<void()> betweenPasses);

}  // namespace orvinta::parser::internal
