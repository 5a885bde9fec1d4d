#pragma once

// Data intake: input bytes in one of five legacy Cyrillic code pages or UTF-8,
// format detection, the table readers' shared cell typing, and typed tables
// from declared columns.
//
// Every function here is a pure function of its arguments and safe to call
// from any number of threads at once; the only package state (compiled
// patterns, code-page tables) is built once and read-only afterwards.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "parser/raw.h"
#include "parser/table.h"

namespace orvinta::parser {

// "parser: input is empty": returned, wrapped in the reader's or detection's
// prefix, when an input holds nothing to read. Test with Error::Is.
const base::Error& ErrEmptyInput();

// An input format.
enum class Format : uint8_t { kCSV, kJSON, kMD, kTOML, kYAML, kText };

// "csv", "json", "md", "toml", "yaml", "text".
std::string_view FormatName(Format f) noexcept;
// The format spelled exactly as FormatName gives it; false for any other text.
bool ParseFormat(std::string_view name, Format& out) noexcept;

// The kind of a raw value: the column type it would give, and whether it can
// be typed at all (missing values and kOther cannot; their kind reads
// kString). Text is judged on its trimmed form: a decimal number literal
// without leading zeros that a double holds exactly enough is a number, the
// exact words "true" and "false" are booleans, "YYYY-MM-DD" calendar dates and
// RFC 3339 date-times are dates, anything else is text.
struct ValueKindResult {
  Type Kind = Type::kString;
  bool Ok = false;
};
ValueKindResult ValueKind(const RawValue& value);

// The cell that a raw value becomes in a column of the given type. A value
// that does not convert to the type becomes its text form (the text
// untrimmed, a number's shortest digits, "true"/"false", a time value's
// "YYYY-MM-DD HH:MM:SS[.f] +hhmm ZONE"). A returned text cell views either
// the value's own text or buffer, which the call overwrites; copy the cell's
// text before the next call with the same buffer.
Cell NormalizeValue(const RawValue& value, Type type, std::string& buffer);

// Checks column names in order: the first one that is blank after trimming,
// or equal byte for byte to an earlier one, is the error. The messages carry
// no layer prefix; callers add theirs.
base::Expected<void> ValidateColumnNames(std::span<const std::string> names);

// The one date reader: "YYYY-MM-DD" (midnight UTC) first, then an RFC 3339
// date-time carrying its written offset as the zone (UTC for "Z"). The text
// is not trimmed.
std::optional<base::Time> TryParseDate(std::string_view text);

}  // namespace orvinta::parser
