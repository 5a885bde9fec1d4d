#pragma once

// Text forms used in messages.

#include <string>
#include <string_view>
#include <vector>

namespace orvinta::base {

// The quoted form of s used wherever a message shows a text as %q: double
// quotes around it; backslash escapes for the double quote, the backslash,
// \a \b \f \n \r \t \v, other control characters and DEL as \xhh, other
// characters that are not printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space are) as \uhhhh or \Uhhhhhhhh, and each invalid
// UTF-8 byte as \xhh. Printable characters of every script stay as they are.
std::string Quote(std::string_view s);

// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);

// The parts joined with sep between them.
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// a and b joined by one space; an empty part is left out, so two empty
// parts give "".
std::string JoinNonEmpty(std::string_view a, std::string_view b);

// True when s starts with the ASCII letters of prefix, ignoring ASCII case.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) noexcept;

// True when a and b are equal ignoring ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept;

// True for the ASCII digits 0-9 only (IsDigit in utf8.h takes every script's).
constexpr bool IsASCIIDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value of an ASCII hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace orvinta::base
