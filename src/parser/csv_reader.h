#pragma once

// The CSV reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/table.h"

namespace orvinta::parser {

// Reads delimited text: decodes it once more (valid UTF-8 passes unchanged,
// other bytes are read as the best-scoring Cyrillic code page), drops a
// leading byte order mark, chooses the delimiter from the first 64 KiB, and
// reads every record with lenient quotes. The first record names the
// columns; every record must have as many fields as the first. Text cells
// view the decoded input, which the table keeps alive. Errors begin
// "parser: csv: "; an input without any record wraps ErrEmptyInput.
base::Expected<Table> parseCSV(std::string input);
// The same over input that the table shares instead of taking; input that is
// not valid UTF-8 is decoded into a copy first.
base::Expected<Table> parseCSV(TextHeap input);

// The same result by the plain route: every record as texts, then
// buildTable. Slower and hungrier; kept as the reference of parseCSV.
base::Expected<Table> parseCSVPlain(std::string input);

// The delimiter (comma, semicolon or tab) of a sample of at most 64 KiB.
char detectDelimiter(std::string_view sample);

// One record with the line (1-based, every physical line counted) it starts on.
struct CSVRecord {
  std::vector<std::string> fields;
  int64_t line = 0;
};

// Every record of text with the lenient quote rules; fails with
// "record on line %d: wrong number of fields" for the first record whose
// field count differs from the first record's.
base::Expected<std::vector<CSVRecord>> readCSVRecords(std::string_view text, char delimiter);

// The records as parseCSV's splitter sees them, field values copied; the
// same as readCSVRecords for every input.
base::Expected<std::vector<CSVRecord>> splitCSVRecords(std::string_view text, char delimiter);

}  // namespace orvinta::parser
