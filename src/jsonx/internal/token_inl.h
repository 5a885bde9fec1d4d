/*
 * Inline hot path of Tokenizer: nextInline skips whitespace and dispatches on state_ to value, key
 * or close, which hand off to string, number, literal or open. Every producer moves pos_ and last_
 * past its token, and afterValue then picks the next state from depth_ and objects_, a bit stack
 * with one bit per open container that is set for objects. glued_ is set only after a top-level
 * number or literal, so nextInline can reject a letter or digit that touches it. The internal
 * helpers scan bytes: skipPlain tests eight string bytes per step, and utf8Length validates one
 * multi-byte character.
 */
#pragma once

// The token reader's hot path, inline, for the readers of this package that
// take many tokens in a row (the tree reader); everyone else calls
// Tokenizer::Next.

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/utf8.h"
#include "jsonx/token.h"

namespace orvinta::jsonx {
namespace internal {

// Bytes that a string scan may pass over without a closer look: printable
// ASCII other than the double quote and the backslash.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // All bytes below 0x20 and from 0x80 up stay false, so the scan stops at control bytes, which
  // string rejects, and at non-ASCII bytes, which string checks with utf8Length; 0x7F counts as
  // plain.
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

inline bool isSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

inline const char* skipSpace(const char* p, const char* end) noexcept {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

inline int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Skips plain string bytes (kPlain) from p, eight at a time while they last.
inline const char* skipPlain(const char* p, const char* end) noexcept {
  // Word-at-a-time test: x ^ (kOnes * c) has a zero byte wherever a byte equals c, and (x - kOnes)
  // & ~x sets the high bit of a zero byte; (v - kOnes * 0x20) & ~v flags bytes below 0x20, and
  // or-ing in v flags bytes of 0x80 and up. A borrow can also flag a byte next to a real match;
  // that only ends this loop early, and the byte loop below finds the exact stop.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t v;
    // memcpy gives an unaligned load without aliasing trouble; byte order does not matter because
    // the code only tests whether any high bit is set.
    std::memcpy(&v, p, 8);
    uint64_t quote = v ^ (kOnes * '"');
    uint64_t backslash = v ^ (kOnes * '\\');
    uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                       ((v - kOnes * 0x20) & ~v) | v;
    if ((special & kHigh) != 0) break;
    p += 8;
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The length of the valid UTF-8 sequence that starts at p (its first byte
// at least 0x80), or 0 when that byte is invalid: no overlong forms, no
// surrogates, nothing beyond U+10FFFF (the rules of base::DecodeRune).
inline size_t utf8Length(const char* p, const char* end) noexcept {
  auto at = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&at](size_t i) { return (at(i) & 0xC0) == 0x80; };
  // Each length check against avail comes before the continuation bytes are read, so no read
  // passes end. Example: C3 A9 returns 2; E0 80 80 fails the overlong test because its second byte
  // is below 0xA0.
  size_t avail = static_cast<size_t>(end - p);
  unsigned char c = at(0);
  // C0 and C1 are left out because they could only start overlong two-byte forms; a first byte in
  // 0x80–0xBF or F5–FF reaches the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    // ED followed by A0..BF would encode U+D800–U+DFFF.
    if (c == 0xED && at(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

struct TokenizerAccess {
  // Forwards to nextInline with always_inline, so the whole token step folds into the calling
  // reader's loop.
  [[gnu::always_inline]] static base::Expected<Token> Next(Tokenizer& t) { return t.nextInline(); }
};

}  // namespace internal

// The first byte has already matched here, which is why literal compares word from index 1; number
// checks the rest of the grammar after a minus or a digit.
[[gnu::always_inline]] inline base::Expected<Token> Tokenizer::value(const char* p) {
  switch (*p) {
    case '{':
      return open(p, true);
    case '[':
      return open(p, false);
    case '"':
      return string(p, TokenKind::kString);
    case 't':
      return literal(p, "true", TokenKind::kTrue);
    case 'f':
      return literal(p, "false", TokenKind::kFalse);
    case 'n':
      return literal(p, "null", TokenKind::kNull);
    default:
      if (*p == '-' || internal::isDigit(*p)) return number(p);
      return fail(p, "looking for beginning of value");
  }
}

[[gnu::always_inline]] inline base::Expected<Token> Tokenizer::key(const char* p) {
  if (*p != '"') return fail(p, "looking for beginning of object key string");
  base::Expected<Token> t = string(p, TokenKind::kKey);
  if (!t) return t;
  // string leaves last_ just past the closing quote without changing state_, so the colon is
  // checked here. End of input gives "unbalanced document" because the object is still open. pos_
  // lands after the colon with kMemberValue, so the next call reads the member's value.
  const char* q = internal::skipSpace(last_, end_);
  if (q == end_) return failText("unbalanced document");
  if (*q != ':') return fail(q, "after object key");
  pos_ = q + 1;
  state_ = State::kMemberValue;
  return t;
}

[[gnu::always_inline]] inline base::Expected<Token> Tokenizer::string(const char* p,
                                                                      TokenKind kind) {
  // raw excludes both quotes and is left undecoded; escaped tells the caller that raw needs
  // decoding, and it is set on any escape and on any invalid UTF-8 byte.
  const char* q = p + 1;
  bool escaped = false;
  for (;;) {
    q = internal::skipPlain(q, end_);
    if (q == end_) return failText("unexpected end of input in string literal");
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (q + 1 == end_) return failText("unexpected end of input in string escape code");
      char e = q[1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          q += 2;
          continue;
        case 'u':
          for (int i = 2; i < 6; ++i) {
            if (q + i == end_) {
              return failText("unexpected end of input in \\u hexadecimal character escape");
            }
            if (internal::hexValue(q[i]) < 0)
              return fail(q + i, "in \\u hexadecimal character escape");
          }
          q += 6;
          continue;
        default:
          return fail(q + 1, "in string escape code");
      }
    }
    // A bare control byte below 0x20 is rejected; only the escape forms above may stand for one.
    if (c < 0x20) return fail(q, "in string literal");
    // c >= 0x80: keep valid UTF-8 as it is; an invalid byte needs decoding.
    size_t n = internal::utf8Length(q, end_);
    // An invalid byte is passed over one at a time and only marks the string escaped, so a bad
    // sequence does not stop tokenizing; decoding deals with it later.
    if (n == 0) {
      escaped = true;
      n = 1;
    }
    q += n;
  }
  Token t;
  t.kind = kind;
  t.escaped = escaped;
  t.raw = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
  t.offset = offsetOf(p);
  // A string value completes a value, so afterValue picks the next state; a key must still be
  // followed by a colon, which key checks, so only the positions move here.
  if (kind == TokenKind::kString) {
    afterValue(q + 1);
  } else {
    pos_ = last_ = q + 1;
  }
  return t;
}

[[gnu::always_inline]] inline base::Expected<Token> Tokenizer::number(const char* p) {
  // Grammar: an optional minus, then a lone 0 or a digit run, an optional fraction with at least
  // one digit, and an optional exponent with an optional sign and at least one digit. "-0.5e+3"
  // becomes one token. For "012" only "0" is taken, and the next call fails on "1": "after
  // top-level value" at depth 0, or "after array element" inside an array.
  const char* q = p;
  if (*q == '-') ++q;
  if (q == end_) return failText("unexpected end of input in numeric literal");
  if (*q == '0') {
    ++q;
  } else if (internal::isDigit(*q)) {
    while (q < end_ && internal::isDigit(*q)) ++q;
  } else {
    return fail(q, "in numeric literal");
  }
  if (q < end_ && *q == '.') {
    ++q;
    if (q == end_) return failText("unexpected end of input in numeric literal");
    if (!internal::isDigit(*q)) return fail(q, "after decimal point in numeric literal");
    while (q < end_ && internal::isDigit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_) return failText("unexpected end of input in numeric literal");
    if (!internal::isDigit(*q)) return fail(q, "in exponent of numeric literal");
    while (q < end_ && internal::isDigit(*q)) ++q;
  }
  Token t;
  t.kind = TokenKind::kNumber;
  t.raw = std::string_view(p, static_cast<size_t>(q - p));
  t.offset = offsetOf(p);
  afterValue(q);
  // Set after afterValue, which clears glued_; swapping the two lines would lose the mark.
  if (depth_ == 0) glued_ = true;
  return t;
}

[[gnu::always_inline]] inline base::Expected<Token> Tokenizer::literal(const char* p,
                                                                       std::string_view word,
                                                                       TokenKind kind) {
  // For "tru" at end of input the loop reaches end at index 3 and reports end of input; for "trux"
  // it reports that it was expecting 'e'.
  for (size_t i = 1; i < word.size(); ++i) {
    if (p + i == end_) {
      return failText("unexpected end of input in literal " + std::string(word));
    }
    if (p[i] != word[i]) {
      std::string context = "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
      return fail(p + i, context);
    }
  }
  Token t;
  t.kind = kind;
  t.raw = std::string_view(p, word.size());
  t.offset = offsetOf(p);
  afterValue(p + word.size());
  if (depth_ == 0) glued_ = true;
  return t;
}

[[gnu::always_inline]] inline base::Expected<Token> Tokenizer::open(const char* p, bool object) {
  if (depth_ >= kMaxDepth) {
    return failText("nesting deeper than " + std::to_string(kMaxDepth) + " levels at byte " +
                    std::to_string(offsetOf(p)));
  }
  // objects_ holds one bit per depth in 64-bit words; at depth_ 70 the bit is bit 6 of word 1. The
  // vector only grows, and kMaxDepth bounds it.
  size_t word = depth_ / 64;
  if (word >= objects_.size()) objects_.resize(word + 1, 0);
  uint64_t bit = uint64_t{1} << (depth_ % 64);
  if (object) {
    objects_[word] |= bit;
  } else {
    objects_[word] &= ~bit;
  }
  ++depth_;
  state_ = object ? State::kObjectFirst : State::kArrayFirst;
  // A container ends with its own closer, so whatever follows it at top level needs no glued
  // check.
  glued_ = false;
  pos_ = last_ = p + 1;
  Token t;
  t.kind = object ? TokenKind::kBeginObject : TokenKind::kBeginArray;
  t.raw = std::string_view(p, 1);
  t.offset = offsetOf(p);
  return t;
}

[[gnu::always_inline]] inline base::Expected<Token> Tokenizer::close(const char* p) {
  // The state machine only lets the closing character of the innermost
  // container reach here.
  --depth_;
  // Depth drops before afterValue, so afterValue reads the bit of the enclosing container, or
  // returns to kTop at depth 0.
  Token t;
  t.kind = *p == '}' ? TokenKind::kEndObject : TokenKind::kEndArray;
  t.raw = std::string_view(p, 1);
  t.offset = offsetOf(p);
  afterValue(p + 1);
  return t;
}

[[gnu::always_inline]] inline void Tokenizer::afterValue(const char* end) noexcept {
  pos_ = last_ = end;
  glued_ = false;
  if (depth_ == 0) {
    state_ = State::kTop;
    return;
  }
  // depth_ - 1 is the innermost open container; its bit in objects_ decides whether the next token
  // must be ',' or the closer of an object or of an array.
  size_t top = depth_ - 1;
  bool object = (objects_[top / 64] >> (top % 64)) & 1;
  state_ = object ? State::kObjectNext : State::kArrayNext;
}

[[gnu::always_inline]] inline base::Expected<Token> Tokenizer::nextInline() {
  if (error_) return base::Unexpected(*error_);
  const char* p = internal::skipSpace(pos_, end_);
  // At depth 0, end of input yields a default-constructed Token carrying the end offset; with a
  // container still open it gives "unbalanced document".
  if (p == end_) {
    if (depth_ > 0) return failText("unbalanced document");
    pos_ = p;
    Token t;
    t.offset = offsetOf(p);
    return t;
  }
  switch (state_) {
    case State::kTop:
      // p == pos_ means no whitespace lies between the last top-level scalar and this byte. "1x"
      // and "truefalse" fail here, while "1 2" and "{}{}" go on to read a second value.
      if (glued_ && p == pos_ &&
          (internal::isDigit(*p) || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
           *p == '.' || *p == '-' || *p == '+')) {
        return fail(p, "after top-level value");
      }
      return value(p);
    case State::kMemberValue:
      return value(p);
    case State::kArrayFirst:
      if (*p == ']') return close(p);
      return value(p);
    case State::kArrayNext:
      if (*p == ']') return close(p);
      if (*p != ',') return fail(p, "after array element");
      // After a comma a value is required, so "[1,]" fails in value with "looking for beginning of
      // value" instead of closing the array.
      p = internal::skipSpace(p + 1, end_);
      if (p == end_) return failText("unbalanced document");
      return value(p);
    case State::kObjectFirst:
      if (*p == '}') return close(p);
      return key(p);
    case State::kObjectNext:
      if (*p == '}') return close(p);
      if (*p != ',') return fail(p, "after object key:value pair");
      p = internal::skipSpace(p + 1, end_);
      if (p == end_) return failText("unbalanced document");
      return key(p);
  }
  // Reached only if state_ holds none of the listed enumerators.
  return fail(p, "in an impossible state");
}

}  // namespace orvinta::jsonx
