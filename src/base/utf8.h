#pragma once

// UTF-8 and Unicode helpers.
//
// Every function treats an invalid byte as one character that decodes to
// U+FFFD (one replacement per invalid byte, not per maximal subpart), so
// character counts and cuts agree across the program. Surrogate code points
// and overlong forms are invalid.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvinta::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid byte
  int size;       // bytes consumed: 1 to 4; 0 only at the end of the text
};

// Decodes the character that starts at byte pos of s. An invalid byte gives
// {U+FFFD, 1}; pos at or beyond the end gives {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0) noexcept;

// Decodes the character that ends just before byte end of s; an invalid byte
// gives {U+FFFD, 1}.
DecodedRune DecodeLastRune(std::string_view s, size_t end) noexcept;

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Number of bytes AppendRune writes for r.
int RuneLength(char32_t r) noexcept;

bool ValidUTF8(std::string_view s) noexcept;

// Number of characters; an invalid byte counts as one.
size_t RuneCount(std::string_view s) noexcept;

// s with every invalid byte replaced by U+FFFD. Returns s unchanged (copied)
// when it is valid.
std::string ToValidUTF8(std::string_view s);

// The longest prefix of s of at most maxBytes bytes that does not split a
// valid multi-byte character.
std::string_view CutBytes(std::string_view s, size_t maxBytes) noexcept;

// The prefix of s holding its first maxRunes characters.
std::string_view CutRunes(std::string_view s, size_t maxRunes) noexcept;

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the space, line and paragraph separators.
// A zero-width space or a byte order mark is not white space.
bool IsSpace(char32_t r) noexcept;

// s without leading and trailing Unicode white space. An invalid byte is not
// white space.
std::string_view TrimSpace(std::string_view s) noexcept;

// Unicode general categories.
bool IsLetter(char32_t r) noexcept;  // L
bool IsDigit(char32_t r) noexcept;   // Nd
bool IsNumber(char32_t r) noexcept;  // N
bool IsUpper(char32_t r) noexcept;   // Lu
bool IsLower(char32_t r) noexcept;   // Ll
bool IsMark(char32_t r) noexcept;    // M
bool IsPunct(char32_t r) noexcept;   // P
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) noexcept;

// Simple (one-to-one) case mappings.
char32_t ToLower(char32_t r) noexcept;
char32_t ToUpper(char32_t r) noexcept;
// s with every character mapped by ToLower; invalid bytes become U+FFFD.
std::string ToLowerText(std::string_view s);
std::string ToUpperText(std::string_view s);

// True when a and b are equal under simple Unicode case folding, character by
// character ("Title" and "title", "Ǆ" and "ǆ").
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// Scripts by the Unicode Script property.
bool IsCyrillic(char32_t r) noexcept;
bool IsLatin(char32_t r) noexcept;

// Calls f(rune, bytePos, size) for each character of s in order.
template <class F>
void ForEachRune(std::string_view s, F&& f) {
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      f(static_cast<char32_t>(c), pos, 1);
      ++pos;
      continue;
    }
    DecodedRune d = DecodeRune(s, pos);
    f(d.rune, pos, d.size);
    pos += static_cast<size_t>(d.size);
  }
}

}  // namespace orvinta::base
