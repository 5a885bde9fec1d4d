#pragma once

// The JSON table reader.

#include <string>

#include "base/error.h"
#include "parser/table.h"

namespace orvinta::parser {

// Reads a JSON array of records (objects, one row each; the columns are the
// union of their keys in order of first appearance, and a repeated key's last
// value counts) or of rows (arrays of equal length; a first row of strings is
// the header when more rows follow it, else the columns are col1, col2, ...).
// The first non-null element decides the shape; null elements are rows of
// missing cells. Numbers keep their literal, so typing decides what they are;
// object and array values are refused. Errors begin "parser: json: "; blank
// input, "[]", "null" and arrays of nulls wrap ErrEmptyInput.
//
// Text cells of the table point into the input, which the table keeps.
base::Expected<Table> parseJSON(std::string input);
// The same over input that the table shares instead of taking.
base::Expected<Table> parseJSON(TextHeap input);

// The same result by the plain route: records as raw rows, then buildTable.
// Slower and hungrier; kept as the reference of parseJSON's typed columns.
base::Expected<Table> parseJSONPlain(std::string input);

}  // namespace orvinta::parser
