#pragma once

// Code-page decoding and content detection internals, shared by the CSV
// reader and the tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "parser/parser.h"

namespace orvinta::parser {

// The UTF-8 byte order mark, and how much of a text delimiter and content
// detection look at.
inline constexpr std::string_view kBOM = "\xEF\xBB\xBF";
inline constexpr size_t kSampleBytes = 64 * 1024;
inline constexpr size_t kSampleLines = 10;
// The CSV delimiter candidates, in tie-break order.
inline constexpr char kDelimiters[] = {',', ';', '\t'};

// The legacy code pages, in tie-break order.
enum class CodePage : uint8_t { kCP1251, kKOI8R, kCP866, kISO88595, kMacCyrillic };
inline constexpr int kCodePages = 5;

// The character of one byte in a code page (ASCII bytes are themselves).
char32_t decodeByte(CodePage cp, unsigned char b) noexcept;
// The score weight of one byte in a code page: the weight of the Russian
// letter it encodes (either case), else 0.
int byteWeight(CodePage cp, unsigned char b) noexcept;

// base::ValidUTF8, a large text checked in pieces on every core.
bool validUTF8(std::string_view text);

// Bytes decoded by the named code page; "utf-8" and unknown names return the
// content unchanged.
std::string decodeLegacyAs(std::string_view name, std::string content);

// Content detection of text that has no deciding extension.
base::Expected<Format> detectByContent(std::string_view content);
bool looksLikeCSV(std::string_view text);
bool looksLikeLog(std::string_view text);
bool isPrintableText(std::string_view text);

// Occurrences of delim outside double quotes in one line; quoted carries the
// quote state from line to line and flips at each quote.
size_t countOutside(std::string_view line, char delim, bool& quoted);

}  // namespace orvinta::parser
