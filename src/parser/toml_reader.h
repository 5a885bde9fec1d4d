#pragma once

// The TOML table reader.

#include <string_view>

#include "base/error.h"
#include "parser/table.h"

namespace orvinta::parser {

// Reads a TOML document whose records lie under the root key "rows", as an
// array of tables ("[[rows]]") or an inline array of inline tables
// ("rows = [{…}]"); any other root key is refused. The columns are the keys
// of the records in document order. Integers, floats (inf and nan included),
// booleans, strings and the three date-time kinds with a date are cells;
// nested tables, arrays and local times are refused. Errors begin
// "parser: toml: "; a document without keys, or without records, wraps
// ErrEmptyInput. Tables and values nested more than 256 levels deep are
// refused before the document is decoded.
base::Expected<Table> parseTOML(std::string_view input);

}  // namespace orvinta::parser
