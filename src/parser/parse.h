#pragma once

// The one entry through which a data file becomes a table.

#include <string>
#include <string_view>

#include "base/error.h"
#include "parser/table.h"

namespace orvinta::parser {

// Reads decoded (UTF-8) input as a table of the named format: "csv", "json",
// "md", "toml" or "yaml", matched exactly. The reader's table or error comes
// back unchanged; each reader's errors begin with its own prefix
// ("parser: csv: ", "parser: md: ", "parser: json: ", "parser: yaml: ",
// "parser: toml: "). Free text ("text") is never read as a table, and fails
// before the input is looked at; any other format text fails as unknown.
// Text cells may point into the input, which the table then keeps.
base::Expected<Table> Parse(std::string input, std::string_view format);

// The same over input that stays the caller's as well: the table's texts
// point into it where the reader can, and no copy of valid UTF-8 input is
// made.
base::Expected<Table> Parse(TextHeap input, std::string_view format);

}  // namespace orvinta::parser
