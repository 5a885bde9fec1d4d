#pragma once

// The one JSON token reader of the program.
//
// A Tokenizer walks a byte buffer and yields its tokens in order: the
// brackets and braces, keys, strings, numbers and the three literals. It
// checks the whole grammar (commas, colons, keys in key position) and keeps
// nothing but a bit per open container, so it serves every reader above it:
// the tree reader, the strict and lenient decoders and the table reader that
// walks an array element by element.
//
//   jsonx::Tokenizer tz(input);
//   for (;;) {
//     ORVINTA_ASSIGN_OR_RETURN(jsonx::Token t, tz.Next());
//     if (t.kind == jsonx::TokenKind::kEnd) break;
//     if (t.kind == jsonx::TokenKind::kNumber) use(t.raw);   // "0.10" stays "0.10"
//     if (t.kind == jsonx::TokenKind::kString) use(jsonx::Tokenizer::Text(t, scratch));
//   }
//
// Input rules: several top-level values may follow one another (separated by
// white space, or directly when the boundary is unambiguous, as in "{}{}");
// white space is space, tab, line feed and carriage return; nesting deeper
// than kMaxDepth containers is refused. Inside strings each invalid UTF-8 byte
// and each lone surrogate escape reads as U+FFFD; that is not an error.
//
// Errors are plain descriptions without a layer prefix ("invalid character
// 'x' after object key at byte 7"); the readers of this package put
// "invalid JSON: " in front. Once Next has failed it returns the same error
// on every later call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvinta::jsonx {

namespace internal {
struct TokenizerAccess;
}  // namespace internal

enum class TokenKind : uint8_t {
  kBeginObject,  // {
  kEndObject,    // }
  kBeginArray,   // [
  kEndArray,     // ]
  kKey,          // a string in key position (its colon is consumed with it)
  kString,       // a string in value position
  kNumber,       // raw is the literal exactly as written
  kTrue,
  kFalse,
  kNull,
  kEnd,  // no more input; only returned when no container is open
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // kKey and kString: the bytes between the quotes need decoding (they hold an
  // escape or an invalid UTF-8 byte); when false, raw is the text itself.
  bool escaped = false;
  // A view into the input: the literal of a number, the bytes between the
  // quotes of a key or string, the characters of any other token; empty for
  // kEnd.
  std::string_view raw;
  // Byte offset of the token's first character (a string's opening quote).
  size_t offset = 0;
};

class Tokenizer {
 public:
  // Containers open at once beyond which Next fails.
  static constexpr size_t kMaxDepth = 10000;

  // The view must outlive the tokenizer and every token it returns.
  explicit Tokenizer(std::string_view input) noexcept;

  // The next token. At the end of the input: kEnd when no container is open,
  // the error "unbalanced document" when one is.
  base::Expected<Token> Next();

  // Containers open after the last token returned.
  size_t Depth() const noexcept { return depth_; }
  // Byte offset just past the last token returned (its closing quote or
  // bracket); white space after it is not yet consumed.
  size_t Position() const noexcept { return static_cast<size_t>(last_ - begin_); }
  std::string_view Input() const noexcept {
    return std::string_view(begin_, static_cast<size_t>(end_ - begin_));
  }

  // The text of a kKey or kString token: raw itself when it is not escaped,
  // else the decoded text written into scratch (which is overwritten).
  static std::string_view Text(const Token& t, std::string& scratch);
  // Appends the decoded text of a kKey or kString token to out.
  static void AppendText(std::string& out, const Token& t);

 private:
  enum class State : uint8_t {
    kTop,          // a value or the end; after a value at the top level
    kArrayFirst,   // after "[": a value or "]"
    kArrayNext,    // after an element: "," or "]"
    kObjectFirst,  // after "{": a key or "}"
    kObjectNext,   // after a member: "," or "}"
    kMemberValue,  // after a key and its colon: a value
  };

  friend struct internal::TokenizerAccess;
  base::Expected<Token> nextInline();
  base::Expected<Token> value(const char* p);
  base::Expected<Token> key(const char* p);
  base::Expected<Token> string(const char* p, TokenKind kind);
  base::Expected<Token> number(const char* p);
  base::Expected<Token> literal(const char* p, std::string_view word, TokenKind kind);
  base::Expected<Token> open(const char* p, bool object);
  base::Expected<Token> close(const char* p);
  void afterValue(const char* end) noexcept;
  base::Expected<Token> fail(const char* p, std::string_view context);
  base::Expected<Token> failText(std::string message);
  size_t offsetOf(const char* p) const noexcept { return static_cast<size_t>(p - begin_); }

  const char* begin_;
  const char* end_;
  const char* pos_;
  const char* last_;
  State state_ = State::kTop;
  // After a top-level number or literal with nothing in between: a letter or
  // digit that follows would be ambiguous.
  bool glued_ = false;
  size_t depth_ = 0;
  std::vector<uint64_t> objects_;  // bit per open container: 1 = object
  std::optional<base::Error> error_;
};

}  // namespace orvinta::jsonx
