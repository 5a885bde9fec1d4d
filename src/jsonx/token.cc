#include "jsonx/token.h"

#include <array>
#include <cstdio>

#include "base/utf8.h"

namespace orvinta::jsonx {
namespace {

// Bytes that a string scan may pass over without a closer look: printable
// ASCII other than the double quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

inline bool isSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

inline const char* skipSpace(const char* p, const char* end) noexcept {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at s, or -1.
int hex4(std::string_view s, size_t pos) noexcept {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hexValue(s[pos + i]);
    if (h < 0) return -1;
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
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  std::string_view rest(p, static_cast<size_t>(end - p));
  base::DecodedRune d = base::DecodeRune(rest);
  if (!(d.rune == base::kReplacementChar && d.size == 1) && base::IsPrint(d.rune)) {
    return "'" + std::string(rest.substr(0, static_cast<size_t>(d.size))) + "'";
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

base::Expected<Token> Tokenizer::failText(std::string message) {
  error_ = base::Error(std::move(message));
  return base::Unexpected(*error_);
}

base::Expected<Token> Tokenizer::fail(const char* p, std::string_view context) {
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

base::Expected<Token> Tokenizer::Next() {
  if (error_) return base::Unexpected(*error_);
  const char* p = skipSpace(pos_, end_);
  if (p == end_) {
    if (depth_ > 0) return failText("unbalanced document");
    pos_ = p;
    Token t;
    t.offset = offsetOf(p);
    return t;
  }
  switch (state_) {
    case State::kTop:
      if (glued_ && p == pos_ &&
          (isDigit(*p) || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '.' ||
           *p == '-' || *p == '+')) {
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
      p = skipSpace(p + 1, end_);
      if (p == end_) return failText("unbalanced document");
      return value(p);
    case State::kObjectFirst:
      if (*p == '}') return close(p);
      return key(p);
    case State::kObjectNext:
      if (*p == '}') return close(p);
      if (*p != ',') return fail(p, "after object key:value pair");
      p = skipSpace(p + 1, end_);
      if (p == end_) return failText("unbalanced document");
      return key(p);
  }
  return fail(p, "in an impossible state");
}

base::Expected<Token> Tokenizer::value(const char* p) {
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
      if (*p == '-' || isDigit(*p)) return number(p);
      return fail(p, "looking for beginning of value");
  }
}

base::Expected<Token> Tokenizer::key(const char* p) {
  if (*p != '"') return fail(p, "looking for beginning of object key string");
  base::Expected<Token> t = string(p, TokenKind::kKey);
  if (!t) return t;
  const char* q = skipSpace(last_, end_);
  if (q == end_) return failText("unbalanced document");
  if (*q != ':') return fail(q, "after object key");
  pos_ = q + 1;
  state_ = State::kMemberValue;
  return t;
}

base::Expected<Token> Tokenizer::string(const char* p, TokenKind kind) {
  const char* q = p + 1;
  bool escaped = false;
  for (;;) {
    while (q < end_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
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
            if (hexValue(q[i]) < 0) return fail(q + i, "in \\u hexadecimal character escape");
          }
          q += 6;
          continue;
        default:
          return fail(q + 1, "in string escape code");
      }
    }
    if (c < 0x20) return fail(q, "in string literal");
    // c >= 0x80: keep valid UTF-8 as it is; an invalid byte needs decoding.
    base::DecodedRune d = base::DecodeRune(std::string_view(q, static_cast<size_t>(end_ - q)));
    if (d.rune == base::kReplacementChar && d.size == 1) escaped = true;
    q += d.size;
  }
  Token t;
  t.kind = kind;
  t.escaped = escaped;
  t.raw = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
  t.offset = offsetOf(p);
  if (kind == TokenKind::kString) {
    afterValue(q + 1);
  } else {
    pos_ = last_ = q + 1;
  }
  return t;
}

base::Expected<Token> Tokenizer::number(const char* p) {
  const char* q = p;
  if (*q == '-') ++q;
  if (q == end_) return failText("unexpected end of input in numeric literal");
  if (*q == '0') {
    ++q;
  } else if (isDigit(*q)) {
    while (q < end_ && isDigit(*q)) ++q;
  } else {
    return fail(q, "in numeric literal");
  }
  if (q < end_ && *q == '.') {
    ++q;
    if (q == end_) return failText("unexpected end of input in numeric literal");
    if (!isDigit(*q)) return fail(q, "after decimal point in numeric literal");
    while (q < end_ && isDigit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_) return failText("unexpected end of input in numeric literal");
    if (!isDigit(*q)) return fail(q, "in exponent of numeric literal");
    while (q < end_ && isDigit(*q)) ++q;
  }
  Token t;
  t.kind = TokenKind::kNumber;
  t.raw = std::string_view(p, static_cast<size_t>(q - p));
  t.offset = offsetOf(p);
  afterValue(q);
  if (depth_ == 0) glued_ = true;
  return t;
}

base::Expected<Token> Tokenizer::literal(const char* p, std::string_view word, TokenKind kind) {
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

base::Expected<Token> Tokenizer::open(const char* p, bool object) {
  if (depth_ >= kMaxDepth) {
    return failText("nesting deeper than " + std::to_string(kMaxDepth) + " levels at byte " +
                    std::to_string(offsetOf(p)));
  }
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
  glued_ = false;
  pos_ = last_ = p + 1;
  Token t;
  t.kind = object ? TokenKind::kBeginObject : TokenKind::kBeginArray;
  t.raw = std::string_view(p, 1);
  t.offset = offsetOf(p);
  return t;
}

base::Expected<Token> Tokenizer::close(const char* p) {
  // The state machine only lets the closing character of the innermost
  // container reach here.
  --depth_;
  Token t;
  t.kind = *p == '}' ? TokenKind::kEndObject : TokenKind::kEndArray;
  t.raw = std::string_view(p, 1);
  t.offset = offsetOf(p);
  afterValue(p + 1);
  return t;
}

void Tokenizer::afterValue(const char* end) noexcept {
  pos_ = last_ = end;
  glued_ = false;
  if (depth_ == 0) {
    state_ = State::kTop;
    return;
  }
  size_t top = depth_ - 1;
  bool object = (objects_[top / 64] >> (top % 64)) & 1;
  state_ = object ? State::kObjectNext : State::kArrayNext;
}

std::string_view Tokenizer::Text(const Token& t, std::string& scratch) {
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
