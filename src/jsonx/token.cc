/*
 * Implements the out-of-line parts of Tokenizer: error messages, the public Next entry point and
 * decoding of string token text. fail renders the offending byte with a context and a byte offset,
 * and failText stores that error in error_ before returning it. Text and AppendText are static and
 * read only a Token's raw view, so they work on any token whose input bytes are still alive.
 */
#include "jsonx/token.h"

#include <array>
#include <cstdio>

#include "base/utf8.h"
#include "jsonx/internal/token_inl.h"

namespace orvinta::jsonx {
namespace {

using internal::hexValue;
using internal::isDigit;
using internal::kPlain;

// The four hexadecimal digits at s, or -1.
int hex4(std::string_view s, size_t pos) noexcept {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hexValue(s[pos + i]);
    if (h < 0) return -1;
    // Builds the value most significant digit first: "00e9" gives 0xE9, which is 233.
    v = v * 16 + h;
  }
  return v;
}

// The character at p as a message shows it: 'x', '\n', 'é', or byte 0xC3.
std::string describe(const char* p, const char* end) {
  unsigned char c = static_cast<unsigned char>(*p);
  char buf[16];
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  // Printable ASCII is quoted as is; the switch above has already handled the quote itself and the
  // common controls.
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  // Any other ASCII control byte is shown in hex, for example '\x1f'.
  if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  std::string_view rest(p, static_cast<size_t>(end - p));
  base::DecodedRune d = base::DecodeRune(rest);
  // A one-byte decode failure, or a rune that is not printable, falls back to the raw byte. A
  // U+FFFD actually written in the input decodes with size 3 and is still shown as a character.
  if (!(d.rune == base::kReplacementChar && d.size == 1) && base::IsPrint(d.rune)) {
    std::string out(1, '\'');
    out.append(rest.substr(0, static_cast<size_t>(d.size)));
    out.push_back('\'');
    return out;
  }
  std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
  return buf;
}

}  // namespace

Tokenizer::Tokenizer(std::string_view input) noexcept
    : begin_(input.data()),
      end_(input.data() + input.size()),
      pos_(input.data()),
      last_(input.data()) {}

[[gnu::cold]] [[gnu::noinline]] base::Expected<Token> Tokenizer::failText(std::string message) {
  error_ = base::Error(std::move(message));
  return base::Unexpected(*error_);
}

[[gnu::cold]] [[gnu::noinline]] base::Expected<Token> Tokenizer::fail(const char* p,
                                                                      std::string_view context) {
  // A position at or past the end means the input ran out, so there is no character to describe.
  if (p >= end_) {
    return failText("unexpected end of input " + std::string(context));
  }
  std::string m = "invalid character ";
  m += describe(p, end_);
  m += ' ';
  m += context;
  m += " at byte ";
  m += std::to_string(offsetOf(p));
  return failText(std::move(m));
}

base::Expected<Token> Tokenizer::Next() { return nextInline(); }

std::string_view Tokenizer::Text(const Token& t, std::string& scratch) {
  // Unescaped text is the input slice itself, with no copy and no use of scratch.
  if (!t.escaped) return t.raw;
  scratch.clear();
  AppendText(scratch, t);
  return scratch;
}

void Tokenizer::AppendText(std::string& out, const Token& t) {
  std::string_view s = t.raw;
  if (!t.escaped) {
    out.append(s);
    return;
  }
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Both the backslash and the escape letter are consumed before the switch, so i already points
    // past them.
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          int r = hex4(s, i);
          if (r < 0) {
            base::AppendRune(out, base::kReplacementChar);
            break;
          }
          i += 4;
          char32_t rune = static_cast<char32_t>(r);
          if (rune >= 0xD800 && rune < 0xDC00) {
            int low = -1;
            if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') low = hex4(s, i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              rune = 0x10000 + ((rune - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
              i += 6;
            } else {
              // For a lone high surrogate, the escape that follows, if any, is left in place and
              // decoded on its own.
              rune = base::kReplacementChar;
            }
          } else if (rune >= 0xDC00 && rune < 0xE000) {
            rune = base::kReplacementChar;
          }
          base::AppendRune(out, rune);
          break;
        }
        default:  // '"', '\\', '/'
          out.push_back(e);
          break;
      }
      continue;
    }
    if (c < 0x80) {  // a control character or a backslash at the very end
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Non-ASCII bytes: a valid sequence is copied unchanged and a single invalid byte becomes
    // U+FFFD. In both cases i advances by the decoded size.
    base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kReplacementChar && d.size == 1) {
      base::AppendRune(out, base::kReplacementChar);
    } else {
      out.append(s.data() + i, static_cast<size_t>(d.size));
    }
    i += static_cast<size_t>(d.size);
  }
}

}  // namespace orvinta::jsonx
