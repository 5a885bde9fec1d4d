/*
 * Exercises a JSON tokenizer whose Next yields one token per call: keys, strings, numbers,
 * punctuation and literals, then an end token or an error. The tokens helper renders a whole
 * stream as short strings, so cases can compare sequences and final error messages. Further tests
 * pin down string decoding with U+FFFD replacement, and that raw and offset point into the
 * caller's input. Others check that Position and Depth follow the last token, that an error
 * repeats once hit, and that nesting is capped. The last test checks the tokenizer's internal
 * UTF-8 length scan against the base decoder over every lead byte.
 */
#include "jsonx/token.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "jsonx/internal/token_inl.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvinta::jsonx {
namespace {

// The tokens of input as short texts ("{", "k:a", "s:x", "n:1.0", "true",
// "end"), or "error: ..." for the first failure.
std::vector<std::string> tokens(std::string_view input) {
  std::vector<std::string> out;
  // One scratch buffer is reused by every Text call, and each rendered string is copied out before
  // the next token.
  Tokenizer tz(input);
  std::string scratch;
  // Caps the loop at 100000 tokens so that a tokenizer which never reaches its end token ends the
  // helper with "runaway" rather than hanging.
  for (int guard = 0; guard < 100000; ++guard) {
    auto t = tz.Next();
    if (!t) {
      out.push_back("error: " + t.error().Message());
      return out;
    }
    switch (t->kind) {
      case TokenKind::kKey:
        out.push_back("k:" + std::string(Tokenizer::Text(*t, scratch)));
        break;
      case TokenKind::kString:
        out.push_back("s:" + std::string(Tokenizer::Text(*t, scratch)));
        break;
      case TokenKind::kNumber:
        // Numbers are rendered from their raw text, so "0.10" and "2E-7" keep their exact
        // spelling.
        out.push_back("n:" + std::string(t->raw));
        break;
      case TokenKind::kEnd:
        out.push_back("end");
        return out;
      // Punctuation and the true, false and null literals print as their raw text. Commas and
      // colons never appear in the expected lists, so they are not emitted as tokens.
      default:
        out.push_back(std::string(t->raw));
        break;
    }
  }
  out.push_back("runaway");
  return out;
}

using Tokens = std::vector<std::string>;

TEST(TokenizerTest, YieldsTokensInOrder) {
  struct Case {
    const char* input;
    Tokens want;
  };
  // The cases show that several top-level values may follow one another, with or without spaces,
  // while "12" stays a single number.
  const Case cases[] = {
      {R"({"a":[1,-0,0.10,1e3,2E-7],"b":{"c":true,"d":false,"e":null},"f":"x"})",
       {"{",   "k:a",  "[",   "n:1",   "n:-0", "n:0.10", "n:1e3", "n:2E-7", "]",   "k:b", "{",
        "k:c", "true", "k:d", "false", "k:e",  "null",   "}",     "k:f",    "s:x", "}",   "end"}},
      {" \t\r\n[ ] ", {"[", "]", "end"}},
      {"{}", {"{", "}", "end"}},
      {"", {"end"}},
      // Several top-level values in a row.
      {"{} [] 7 \"s\" null", {"{", "}", "[", "]", "n:7", "s:s", "null", "end"}},
      {"{}{}", {"{", "}", "{", "}", "end"}},
      {"1\"a\"", {"n:1", "s:a", "end"}},
      {"12", {"n:12", "end"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens(c.input), c.want) << c.input;
  }
}

// Offsets count bytes from the start of the input. For example, in {"a" 1} the 1 sits at byte 5
// after {, the quoted key and a space. Errors at end of input carry no offset.
TEST(TokenizerTest, RefusesBadSyntaxWithADescription) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"{\"a\":1", "unbalanced document"},
      {"[1,", "unbalanced document"},
      {"{\"a\"", "unbalanced document"},
      {"[", "unbalanced document"},
      {"{\"a\" 1}", "invalid character '1' after object key at byte 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at byte 7"},
      {"[1 2]", "invalid character '2' after array element at byte 3"},
      {"{,}", "invalid character ',' looking for beginning of object key string at byte 1"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string at byte 7"},
      {"[1,]", "invalid character ']' looking for beginning of value at byte 3"},
      {"]", "invalid character ']' looking for beginning of value at byte 0"},
      {"{]", "invalid character ']' looking for beginning of object key string at byte 1"},
      {"[}", "invalid character '}' looking for beginning of value at byte 1"},
      {"[1}", "invalid character '}' after array element at byte 2"},
      {"01", "invalid character '1' after top-level value at byte 1"},
      {"1.5.3", "invalid character '.' after top-level value at byte 3"},
      {"truex", "invalid character 'x' after top-level value at byte 4"},
      {"[-]", "invalid character ']' in numeric literal at byte 2"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal at byte 3"},
      {"[1e]", "invalid character ']' in exponent of numeric literal at byte 3"},
      {"[+1]", "invalid character '+' looking for beginning of value at byte 1"},
      {"[.5]", "invalid character '.' looking for beginning of value at byte 1"},
      {"-", "unexpected end of input in numeric literal"},
      {"1e+", "unexpected end of input in numeric literal"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e') at byte 4"},
      {"nul", "unexpected end of input in literal null"},
      {"\"abc", "unexpected end of input in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at byte 2"},
      {"\"\\x\"", "invalid character 'x' in string escape code at byte 2"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at byte 5"},
      {"\"\\u12", "unexpected end of input in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", "invalid character byte 0xEF looking for beginning of value at byte 0"},
      {"[\xC3\xA9]", "invalid character '\xC3\xA9' looking for beginning of value at byte 1"},
      {"[\x01]", "invalid character '\\x01' looking for beginning of value at byte 1"},
      {"['a']", "invalid character '\\'' looking for beginning of value at byte 1"},
  };
  // Only the last entry is checked, because valid tokens such as "[" may come before the failure.
  for (const Case& c : cases) {
    Tokens got = tokens(c.input);
    EXPECT_EQ(got.back(), std::string("error: ") + c.error) << c.input;
  }
}

// On "[1,]", the first two calls give "[" and "1". The third fails at "]", and a fourth call
// returns the same message instead of moving on.
TEST(TokenizerTest, AnErrorSticks) {
  Tokenizer tz("[1,]");
  ASSERT_TRUE(tz.Next());
  ASSERT_TRUE(tz.Next());
  auto first = tz.Next();
  ASSERT_FALSE(first);
  auto again = tz.Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), first.error().Message());
}

// escaped is true whenever Text has to rewrite the bytes, whether for escapes or for invalid UTF-8
// turned into U+FFFD. Valid raw UTF-8, including a literal U+FFFD, keeps it false.
TEST(TokenizerTest, DecodesStrings) {
  struct Case {
    const char* input;  // one string literal
    std::string want;
    bool escaped;
  };
  const Case cases[] = {
      {R"("plain")", "plain", false},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80", false},
      {R"("a\"b\\c\/d\be\ff\ng\rh\ti")", "a\"b\\c/d\be\ff\ng\rh\ti", true},
      {R"("\u0041\u00e9\u4e2d")", "A\xC3\xA9\xE4\xB8\xAD", true},
      {R"("\u0000")", std::string("\0", 1), true},
      // A surrogate pair, a lone high, a lone low, a high followed by a
      // non-surrogate escape that still counts on its own.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", true},
      {R"("\ud83dx")", "\xEF\xBF\xBDx", true},
      {R"("\ude00")", "\xEF\xBF\xBD", true},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A",
       true},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80", true},
      // One U+FFFD per invalid byte: a lone continuation byte, a truncated
      // three-byte sequence (two bytes), an overlong form, a UTF-16 surrogate
      // encoded in UTF-8.
      {"\"a\x80z\"", "a\xEF\xBF\xBDz", true},
      {"\"\xE4\xB8z\"", "\xEF\xBF\xBD\xEF\xBF\xBDz", true},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
      // A valid U+FFFD is kept as it is and needs no decoding.
      {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD", false},
  };
  // The Text path through scratch and the AppendText path must decode alike, and AppendText must
  // leave the existing "<" prefix in place.
  for (const Case& c : cases) {
    Tokenizer tz(c.input);
    auto t = tz.Next();
    ASSERT_TRUE(t) << c.input << ": " << t.error().Message();
    ASSERT_EQ(t->kind, TokenKind::kString);
    EXPECT_EQ(t->escaped, c.escaped) << c.input;
    std::string scratch;
    EXPECT_EQ(Tokenizer::Text(*t, scratch), c.want) << c.input;
    std::string appended = "<";
    Tokenizer::AppendText(appended, *t);
    EXPECT_EQ(appended, "<" + c.want) << c.input;
  }
}

// In {"key":12.50,"s":"x"}, the key's raw starts at byte 2, inside the quotes, while its offset 1
// is the opening quote. The number's raw starts at byte 7 and the string x at byte 18.
TEST(TokenizerTest, NumbersAndStringsAreViewsIntoTheInput) {
  std::string input = R"({"key":12.50,"s":"x"})";
  Tokenizer tz(input);
  std::vector<Token> got;
  for (;;) {
    auto t = tz.Next();
    ASSERT_TRUE(t);
    if (t->kind == TokenKind::kEnd) break;
    got.push_back(*t);
  }
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].raw.data(), input.data() + 2);
  EXPECT_EQ(got[1].offset, 1u);
  EXPECT_EQ(got[2].raw, "12.50");
  EXPECT_EQ(got[2].raw.data(), input.data() + 7);
  EXPECT_EQ(got[4].raw.data(), input.data() + 18);
}

// Position is one past the last token's final byte. For example, "ab" ends with its quote at byte
// 6, giving 7, and the closing ] at byte 19 gives 20 at depth 0. The trailing x then fails as text
// after a top-level value.
TEST(TokenizerTest, PositionAndDepthFollowTheLastToken) {
  Tokenizer tz(R"( [ "ab" , {"k": 1} ] x)");
  struct Step {
    size_t position;
    size_t depth;
  };
  const Step steps[] = {{2, 1}, {7, 1}, {11, 2}, {14, 2}, {17, 2}, {18, 1}, {20, 0}};
  for (const Step& s : steps) {
    ASSERT_TRUE(tz.Next());
    EXPECT_EQ(tz.Position(), s.position);
    EXPECT_EQ(tz.Depth(), s.depth);
  }
  EXPECT_FALSE(tz.Next());
}

// Exactly kMaxDepth nested arrays tokenize, giving 2 * kMaxDepth tokens. One bracket more fails at
// the first bracket past the limit, which is byte 10000 for arrays. For objects, each {"a": prefix
// is 5 bytes, so it is 10000 * 5 = 50000.
TEST(TokenizerTest, BoundsNesting) {
  std::string ok(Tokenizer::kMaxDepth, '[');
  ok += std::string(Tokenizer::kMaxDepth, ']');
  Tokenizer fine(ok);
  size_t count = 0;
  for (;;) {
    auto t = fine.Next();
    ASSERT_TRUE(t) << t.error().Message();
    if (t->kind == TokenKind::kEnd) break;
    ++count;
  }
  EXPECT_EQ(count, 2 * Tokenizer::kMaxDepth);

  std::string deep(100000, '[');
  Tokens got = tokens(deep);
  EXPECT_EQ(got.back(), "error: nesting deeper than 10000 levels at byte 10000");
  std::string objects;
  for (int i = 0; i < 20000; ++i) objects += "{\"a\":";
  EXPECT_EQ(tokens(objects).back(), "error: nesting deeper than 10000 levels at byte 50000");
}

// The inline UTF-8 check of the string scan against the base layer's decoder,
// over every lead byte with continuation bytes around the edges of the
// valid ranges, cut short at every length.
TEST(TokenizerTest, InlineUTF8CheckAgreesWithTheBaseLayer) {
  // The probes cover ASCII bytes, the edges of the continuation sub-ranges and the never-valid
  // 0xC0 and 0xFF. Every length from 1 to 4 is tried, so each truncation is exercised.
  const unsigned char probes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (unsigned char b1 : probes) {
      for (unsigned char b2 : probes) {
        for (unsigned char b3 : probes) {
          const char full[4] = {static_cast<char>(lead), static_cast<char>(b1),
                                static_cast<char>(b2), static_cast<char>(b3)};
          for (size_t len = 1; len <= 4; ++len) {
            std::string_view s(full, len);
            base::DecodedRune d = base::DecodeRune(s);
            // The base decoder marks an invalid sequence as a one-byte U+FFFD, which the inline
            // scan must report as length 0. A valid sequence, including an encoded U+FFFD of 3
            // bytes, must report its full size.
            size_t want = d.rune == base::kReplacementChar && d.size == 1 ? 0 : d.size;
            ASSERT_EQ(internal::utf8Length(s.data(), s.data() + s.size()), want)
                << lead << " " << int{b1} << " " << int{b2} << " " << int{b3} << " " << len;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvinta::jsonx
