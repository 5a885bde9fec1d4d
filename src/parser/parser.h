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
#include "parser/parse.h"
#include "parser/raw.h"
#include "parser/table.h"
#include "parser/table_json.h"

namespace orvinta::parser {

// "parser: input is empty": returned, wrapped in the reader's or detection's
// prefix, when an input holds nothing to read. Test with Error::Is.
const base::Error& ErrEmptyInput();

// "parser: no markdown table found": wrapped by the Markdown reader when a
// document holds no pipe table.
const base::Error& ErrNoMarkdownTable();

// "parser: the input changed while it was read — run again once nothing
// writes to it": wrapped by a reader that read some of its input twice (a
// mapped file is read in place) and found other records the second time.
const base::Error& ErrInputChanged();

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

// The longest column name, in bytes. A name stands some tens of times in a
// page and its run artifact (chart fields, titles, tooltips, the profile),
// up to six bytes for one where it is escaped, so a name of this size costs
// a few megabytes of output at most; one of many megabytes would cost
// gigabytes.
inline constexpr size_t kMaxColumnNameBytes = size_t{16} << 10;

// Checks column names in order: the first one that is blank after trimming,
// longer than kMaxColumnNameBytes, or equal byte for byte to an earlier one,
// is the error. The messages carry no layer prefix; callers add theirs.
base::Expected<void> ValidateColumnNames(std::span<const std::string> names);

// The one date reader: "YYYY-MM-DD" (midnight UTC) first, then an RFC 3339
// date-time carrying its written offset as the zone (UTC for "Z"). The text
// is not trimmed.
std::optional<base::Time> TryParseDate(std::string_view text);

// ---- Code pages and format detection ----

// The explicit encoding names, in order: "utf-8", "cp1251", "koi8-r",
// "cp866", "iso-8859-5", "mac-cyrillic". "auto" (detection) is not among them.
std::span<const std::string_view> Encodings() noexcept;
// True for "auto" and every name of Encodings, matched exactly.
bool ValidEncoding(std::string_view name) noexcept;

// The encoding of some content: "utf-8" (confident) for valid UTF-8, else the
// legacy code page whose letter-frequency score is highest (ties to the
// earlier one in Encodings order). A guess is confident when the content has
// at least 4 bytes of 0x80 or above and the score is at least their number.
struct LegacyGuess {
  std::string_view Name;
  bool Confident = false;
};
LegacyGuess DetectLegacy(std::string_view content);

// Content in the named encoding as UTF-8. "utf-8" returns it unchanged, valid
// or not; a code page returns valid UTF-8 unchanged and decodes anything else
// (every byte of every code page decodes). Fails for "auto" and for names
// outside Encodings.
base::Expected<std::string> DecodeWith(std::string_view name, std::string content);
// The same over shared bytes: bytes that need no decoding come back as they
// are, shared, never copied.
base::Expected<base::SharedBytes> DecodeWith(std::string_view name, base::SharedBytes content);
// Valid UTF-8 unchanged, anything else decoded with the best-scoring code page.
std::string DecodeLegacy(std::string content);

// The format of an input: by the file name's extension (".md", ".markdown",
// ".txt", ".yml", ".yaml", ".csv", ".tsv", ".json", ".toml", any letter case)
// or else by the content. Content detection fails for blank content (wrapping
// ErrEmptyInput) and for content that is neither recognised nor printable
// text.
base::Expected<Format> Detect(std::string_view fileName, std::string_view content);

// ---- Typed tables from declared columns ----

// "parser: too many rows": wrapped by BuildTyped's row-limit failure.
const base::Error& ErrTooManyRows();

// A column as a caller declares it; Type must be spelled exactly as one of
// "string", "number", "boolean", "date".
struct DeclaredColumn {
  std::string Name;
  std::string Type;
};

inline constexpr size_t kMaxTypedColumns = 64;
inline constexpr size_t kMaxTypedRows = 10000;
inline constexpr size_t kMaxTypedTextRunes = 16384;

// A table from declared columns and decoded rows (one value per column; a
// kOther value cannot be interpreted). Every cell is checked against its
// column's type; nothing is inferred and Inference stays empty. A "date"
// column holding any text that is not a date (blank included) becomes a
// "string" column. Fails with the first fault found: no or too many columns,
// a blank or duplicate name, too many rows (wrapping ErrTooManyRows), an
// unknown type, then row by row a wrong width, an over-long text or a value
// that does not fit its column. Texts are copied; the rows may go away after.
base::Expected<Table> BuildTyped(std::span<const DeclaredColumn> columns, const RawRows& rows);

}  // namespace orvinta::parser
