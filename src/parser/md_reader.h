#pragma once

// The Markdown reader.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/raw.h"
#include "parser/table.h"

namespace orvinta::parser {

// Reads the first pipe table of a Markdown document: prose before it is
// skipped, the separator row under the header is optional, and the first
// line after the table that is not a table row ends it. Every data row must
// have as many cells as the header. Errors begin "parser: md: "; blank input
// wraps ErrEmptyInput, a document without a table ErrNoMarkdownTable.
base::Expected<Table> parseMD(std::string input);
// The same over input that the table shares instead of taking.
base::Expected<Table> parseMD(TextHeap input);

// The cells of a line that is a table row (trimmed, at least two characters,
// starting and ending with "|"), each trimmed; nothing for any other line.
// Cells view the line, or, where an escape was resolved, texts kept in store.
std::optional<std::vector<std::string_view>> tableRow(std::string_view line, RawRows& store);

// The cells between pipes: a backslash before ASCII punctuation stands for
// that character ("\|" is a literal pipe), any other byte is itself.
std::vector<std::string_view> splitPipes(std::string_view text, RawRows& store);

// At least one cell, and every cell dashes with an optional colon at either end.
bool isSeparatorRow(std::span<const std::string_view> cells);

}  // namespace orvinta::parser
