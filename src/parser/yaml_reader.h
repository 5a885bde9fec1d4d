#pragma once

// The YAML table reader.

#include <string_view>

#include "base/error.h"
#include "parser/table.h"

namespace orvinta::parser {

// Reads a YAML stream of exactly one document whose root is a sequence of
// mappings, one record per item; the columns are the union of the records'
// keys in order of first appearance. Anchors and merge keys ("<<") are
// followed within a nesting depth of 64 and a node budget of four times the
// document's nodes plus 256 per record, so no document can make the reader
// expand without bound. Plain scalars are resolved by content (null, booleans,
// integers in bases 10, 16, 8 and 2 with underscores, floats with the special
// values, timestamps kept as written); mapping and sequence values are
// refused. Errors begin "parser: yaml: "; an input without a document, or
// with nothing in it, wraps ErrEmptyInput.
base::Expected<Table> parseYAML(std::string_view input);

}  // namespace orvinta::parser
