// Cell kinds, cell conversion, dates and the hints of text cells.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/number.h"
#include "base/text.h"
#include "base/utf8.h"
#include "parser/internal/build.h"
#include "parser/internal/patterns.h"
#include "parser/parser.h"

namespace orvinta::parser {

// Classifies cell values and text as number, boolean, date or string, converts values into cells,
// and flags text that looks numeric or date-like but is ambiguous. textKind tries ISO dates first,
// then the decimal literal grammar of scanLiteral through numericTextKind and numericLiteralKind,
// then the words true and false, then RFC 3339 times. valueKind applies textKind to trimmed text
// and maps the other raw kinds directly, and NormalizeValue falls back to the value's text form
// whenever a conversion fails. parseNumberText and quickNumberSlow read decimals exactly on a fast
// path: the first falls back to base::ParseFloat, while the second just returns false.
const Patterns& patterns() {
  // The function-local static is built on the first call, and the language makes that
  // initialization thread-safe.
  static const Patterns p;
  return p;
}

namespace {

// The decimal literal grammar: [+-] (digits [. digits] | . digits) [e [+-] digits].
struct LiteralShape {
  bool ok = false;
  bool hasExp = false;
  bool onlyDigits = false;  // no point, no exponent
  size_t digits = 0;        // integer and fraction digits
};

// Uses one index from left to right. Example: "-1.5e3" is ok with hasExp and 2 digits, and "5." is
// ok with 1 digit but not onlyDigits. "e5" fails with no mantissa digits, and "1e" fails with no
// exponent digits.
LiteralShape scanLiteral(std::string_view s) {
  LiteralShape shape;
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t start = i;
  while (i < n && base::IsASCIIDigit(s[i])) ++i;
  size_t intDigits = i - start;
  bool point = false;
  size_t fracDigits = 0;
  if (i < n && s[i] == '.') {
    point = true;
    ++i;
    size_t f = i;
    while (i < n && base::IsASCIIDigit(s[i])) ++i;
    fracDigits = i - f;
  }
  // A lone sign or point has no digits, so it is not a literal.
  if (intDigits + fracDigits == 0) return shape;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    shape.hasExp = true;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = i;
    while (i < n && base::IsASCIIDigit(s[i])) ++i;
    if (i == e) return shape;
  }
  // Any leftover character, as in "12ab" or "1.2.3", rejects the whole text.
  if (i != n) return shape;
  shape.ok = true;
  shape.onlyDigits = !point && !shape.hasExp;
  shape.digits = intDigits + fracDigits;
  return shape;
}

// A literal without exponent this short can neither overflow nor underflow.
constexpr size_t kSafeLiteralLength = 300;

// Integers of at most this many digits are below 2^53.
constexpr size_t kExactIntegerDigits = 15;

// The classification behind textKind for texts that start like a number:
// nothing when the text is not a numeric literal.
std::optional<Type> numericTextKind(std::string_view s) {
  LiteralShape shape = scanLiteral(s);
  if (!shape.ok) return std::nullopt;
  // Only exponent forms and very long texts can leave the double range, so only they pay for a
  // full parse before the checks of numericLiteralKind.
  if (shape.hasExp || s.size() >= kSafeLiteralLength) {
    auto v = base::ParseFloat(s);
    if (!v) return std::nullopt;  // overflow: not a literal at all
    return numericLiteralKind(s);
  }
  // From here on the value is finite and non-zero unless every digit is 0.
  std::string_view u = s;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
  // A zero followed by another digit, as in "007" or "-01.5", makes the text a string, which keeps
  // its leading zeros in the cell.
  if (u.size() >= 2 && u[0] == '0' && base::IsASCIIDigit(u[1])) return Type::kString;
  // Only digit-only texts of more than 15 digits can pass 2^53, so only they go through
  // numericLiteralKind's int64 and round-trip tests.
  if (shape.onlyDigits && shape.digits > kExactIntegerDigits) return numericLiteralKind(s);
  return Type::kNumber;
}

// Indexed by the codes valueHint returns. Entry 0, the empty text, means no hint, and entries 1 to
// 8 follow the order of valueHint's checks.
const std::string_view kHintTexts[] = {
    "",
    "\"1,234\"-style grouping is ambiguous (US thousands vs decimal comma) — kept as-is",
    "decimal comma form (\"1 234,50\") — needs an explicit locale decision",
    "space-grouped thousands (\"1 234.50\") — needs an explicit locale decision",
    "number with a currency suffix — units need column-level semantics",
    "number with a percent sign — percent-like measures need aggregation semantics",
    "\"01/02/2026\"-style date is ambiguous (day/month order) — kept as-is",
    "\"01.02.2026\"-style date needs an explicit locale decision",
    "literal NA/N/A/NULL stays a value, not a missing marker (missing is an empty cell)",
};

// kPow10Int[n] shifts the mantissa left by n decimal places when readDigits appends a block of 1
// to 8 digits.
constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Powers of ten up to 1e22 are exact doubles, and both fast paths keep scale within 22.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

// Checks the grammar first, then does a full parse, so a well-formed literal the parser refuses is
// not numeric.
bool isNumericLiteral(std::string_view s) {
  if (!scanLiteral(s).ok) return false;
  return base::ParseFloat(s).has_value();
}

// Keeps a literal as a number only if no written information would be lost. A leading "+" is
// dropped for parsing, while "-" is dropped only for the leading-zero and all-digit tests.
Type numericLiteralKind(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  std::string_view u = t;
  if (!u.empty() && u[0] == '-') u.remove_prefix(1);
  // Example: "-012" is a string, while "0", "0.5" and "-0.5" pass this test.
  if (u.size() >= 2 && u[0] == '0' && base::IsASCIIDigit(u[1])) return Type::kString;
  auto v = base::ParseFloat(t);
  // Text that fails to parse, or parses to infinity or NaN, stays a string.
  if (!v || !std::isfinite(*v)) return Type::kString;
  // A zero result from a mantissa with a nonzero digit means the value was lost to underflow, so
  // the text is kept. "0.000e5" still counts as a number.
  if (*v == 0) {
    std::string_view mant = t.substr(0, t.find_first_of("eE"));
    if (mant.find_first_of("123456789") != std::string_view::npos) return Type::kString;
  }
  bool allDigits = !u.empty();
  for (char c : u) allDigits = allDigits && base::IsASCIIDigit(c);
  // Digit-only integers must parse as int64 and then pass exactlyRepresentable, so an integer
  // beyond int64 stays a string.
  if (allDigits) {
    auto n = base::ParseInt64(t);
    if (!n || !exactlyRepresentable(*n)) return Type::kString;
  }
  return Type::kNumber;
}

// Any magnitude up to 2^53 is an exact double. Above that, the integer counts as exact when its
// double, formatted plainly, equals its own decimal digits.
bool exactlyRepresentable(int64_t n) {
  constexpr uint64_t kTwo53 = uint64_t{1} << 53;
  // The magnitude is computed in unsigned arithmetic, so INT64_MIN, whose negation overflows
  // int64, gets 2^63.
  uint64_t mag = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (mag <= kTwo53) return true;
  // 24 bytes hold the 20 characters of the longest int64 text, sign included.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return base::FormatFloatPlain(static_cast<double>(n)) ==
         std::string_view(buf, static_cast<size_t>(res.ptr - buf));
}

// Accepts exactly YYYY-MM-DD with a month from 1 to 12 and a day within DaysInMonth. For example,
// "2024-13-01" and "2024-01-00" both fail.
bool isISODate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!base::IsASCIIDigit(s[i])) return false;
  }
  // Every one of these positions was checked as a digit, so year falls in 0 to 9999, and month and
  // day in 0 to 99.
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  int month = (s[5] - '0') * 10 + (s[6] - '0');
  int day = (s[8] - '0') * 10 + (s[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= base::DaysInMonth(year, month);
}

// A plain date is tried before an RFC 3339 time, and nothing comes back when neither parses.
std::optional<base::Time> TryParseDate(std::string_view text) {
  if (auto t = base::ParseDate(text)) return t;
  return base::ParseRFC3339(text);
}

// The order matters: plain dates, then numeric literals, then the exact words true and false, then
// RFC 3339 times. Anything else, the empty text included, is a string.
Type textKind(std::string_view s) {
  if (s.empty()) return Type::kString;
  // A plain date is never a number literal: test it first, it is common.
  if (s.size() == 10 && isISODate(s)) return Type::kDate;
  char c = s[0];
  // Texts that the literal grammar rejects fall through to the later checks, so
  // "2024-01-05T10:00:00Z" can still become a date.
  if (base::IsASCIIDigit(c) || c == '+' || c == '-' || c == '.') {
    if (auto k = numericTextKind(s)) return *k;
  }
  if ((c == 't' && s == "true") || (c == 'f' && s == "false")) return Type::kBoolean;
  // RFC 3339 parsing is attempted only for texts of at least 20 characters that start with a
  // digit.
  if (base::IsASCIIDigit(c) && (isISODate(s) || (s.size() >= 20 && base::ParseRFC3339(s)))) {
    return Type::kDate;
  }
  return Type::kString;
}

// ok is false only for missing and other raw kinds, which have no interpretation. Integers and
// floats count as numbers only when they are exact and finite.
KindOf valueKind(const RawValue& v) {
  switch (v.kind) {
    case RawKind::kMissing:
    case RawKind::kOther:
      return {Type::kString, false};
    case RawKind::kText:
      return {textKind(trimSpace(v.text)), true};
    case RawKind::kDecimal:
      return {numericLiteralKind(v.text), true};
    case RawKind::kInt:
      return {exactlyRepresentable(v.integer) ? Type::kNumber : Type::kString, true};
    case RawKind::kFloat:
      return {std::isfinite(v.number) ? Type::kNumber : Type::kString, true};
    case RawKind::kBool:
      return {Type::kBoolean, true};
    case RawKind::kTime:
      return {Type::kDate, true};
  }
  // Reached only for a kind value outside the listed enumerators.
  return {Type::kString, false};
}

ValueKindResult ValueKind(const RawValue& value) {
  KindOf k = valueKind(value);
  return {k.type, k.ok};
}

// Midnight is judged on the local civil time from t.Local(): a time at midnight gives a plain
// date, and any other time gives RFC 3339 with nanoseconds.
std::string formatDate(const base::Time& t) {
  base::Civil c = t.Local();
  if (c.hour == 0 && c.minute == 0 && c.second == 0 && c.nanosecond == 0) {
    return base::FormatDate(t);
  }
  return base::FormatRFC3339Nano(t);
}

// The returned view points into v, a static literal or buf, so it stays valid only while these are
// unchanged. Int, float and time forms overwrite buf.
std::string_view textForm(const RawValue& v, std::string& buf) {
  switch (v.kind) {
    case RawKind::kText:
    case RawKind::kDecimal:
    case RawKind::kOther:
      return v.text;
    case RawKind::kMissing:
      return std::string_view();
    case RawKind::kInt: {
      char tmp[24];
      auto res = std::to_chars(tmp, tmp + sizeof tmp, v.integer);
      buf.assign(tmp, res.ptr);
      return buf;
    }
    case RawKind::kFloat:
      buf.clear();
      base::AppendFloatG(buf, v.number);
      return buf;
    case RawKind::kBool:
      return v.boolean ? "true" : "false";
    case RawKind::kTime:
      buf = base::FormatTimeValue(*v.time);
      return buf;
  }
  return std::string_view();
}

// Returns nothing only when the fast path does not apply and base::ParseFloat also rejects the
// text.
std::optional<double> parseNumberText(std::string_view s) {
  // Exact fast path: a mantissa below 2^53 and a power of ten up to 1e22 are
  // both exact doubles, so one correctly rounded multiply or divide gives the
  // correctly rounded value.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  uint64_t mant = 0;
  int digits = 0;
  int scale = 0;
  bool fast = true;
  bool sawDigit = false;
  for (; i < s.size() && base::IsASCIIDigit(s[i]); ++i) {
    sawDigit = true;
    // Leading zeros are not counted, so "0000.5" has 1 digit and stays on the fast path, while a
    // 16th significant digit leaves it.
    if (mant != 0 || s[i] != '0') ++digits;
    mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
    if (digits > 15) {
      fast = false;
      break;
    }
  }
  if (fast && i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && base::IsASCIIDigit(s[i]); ++i) {
      sawDigit = true;
      if (mant != 0 || s[i] != '0') ++digits;
      mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
      ++scale;
      // scale counts every fraction digit, zeros included, so a fraction of more than 22 digits
      // goes to the full parser even when few of them are significant.
      if (digits > 15 || scale > 22) {
        fast = false;
        break;
      }
    }
  }
  // The fast path needs a digit and the whole text consumed, so "1e5", "." and "1.5x" all go to
  // base::ParseFloat.
  if (fast && sawDigit && i == s.size()) {
    double v = static_cast<double>(mant);
    // Example: "-12.34" gives mant 1234 and scale 2, so the result is 1234 / 100 = 12.34, then
    // negated.
    if (scale > 0) v /= kPow10[scale];
    return negative ? -v : v;
  }
  auto v = base::ParseFloat(s);
  if (!v) return std::nullopt;
  return *v;
}

namespace {

constexpr uint64_t kZeros = 0x3030303030303030ULL;

// The number of leading ASCII digits among the 8 bytes of w (first byte
// lowest).
inline int leadingDigits(uint64_t w) {
  // High bit of each byte: below '0' (a borrow, exact up to the first such
  // byte), above '9' (no carries for ASCII; a byte >= 0x80 flags itself).
  uint64_t flags = ((w - kZeros) | (w + 0x4646464646464646ULL) | w) & 0x8080808080808080ULL;
  // A flags value of zero is handled apart because __builtin_ctzll is undefined for zero.
  // Otherwise, the lowest flagged bit's index divided by 8 is the count of digit bytes before it.
  return flags == 0 ? 8 : __builtin_ctzll(flags) >> 3;
}

// The value of the first n (1 to 8) digit bytes of w.
inline uint64_t digitsValue(uint64_t w, int n) {
  // Shifting left keeps only the n wanted digit bytes at the top, and the emptied low bytes act as
  // leading zero digits that add nothing.
  uint64_t v = (w - kZeros) << (8 * (8 - n));  // leading zero digits
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
      32;
  return v;
}

// Reads a run of digits at p, below end, into mant; bytes up to limit may be
// loaded. Returns the end of the run.
inline const char* readDigits(const char* p, const char* end, const char* limit, uint64_t& mant) {
  // Eight bytes are loaded only while they lie before limit, which may reach past end. The count
  // is then clipped to end, so no digit beyond the text is taken.
  while (limit - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    int n = std::min<int>(leadingDigits(w), static_cast<int>(end - p));
    if (n == 0) return p;
    // Example: the block "12345678" gives n = 8 and mant = mant * 10^8 + 12345678.
    mant = mant * kPow10Int[n] + digitsValue(w, n);
    p += n;
    // A block with fewer than 8 digits ended the run, so no further load is needed.
    if (n < 8) return p;
  }
  while (p < end && base::IsASCIIDigit(*p)) mant = mant * 10 + static_cast<uint64_t>(*p++ - '0');
  return p;
}

}  // namespace

// Exactly parses only plain decimals of at most 15 digits with no exponent, and never calls
// another parser. out is written only when it returns true.
bool quickNumberSlow(std::string_view s, double& out, const char* limit) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  // A null limit, or one before end, restricts loads to the text itself.
  if (limit == nullptr || limit < end) limit = end;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Integers with a leading zero, such as "012", are refused, while "0.5" is read.
  if (p + 1 < end && p[0] == '0' && base::IsASCIIDigit(p[1])) return false;
  uint64_t mant = 0;
  const char* q = readDigits(p, end, limit, mant);
  size_t digits = static_cast<size_t>(q - p);
  int scale = 0;
  if (q < end && *q == '.') {
    const char* f = q + 1;
    q = readDigits(f, end, limit, mant);
    scale = static_cast<int>(q - f);
    digits += static_cast<size_t>(scale);
  }
  // 15 digits in all keep the mantissa below 2^53 (leading zeros only ever
  // come with a zero integer part, and they count here too, erring safe).
  if (q != end || digits == 0 || digits > 15) return false;
  double v = static_cast<double>(mant);
  // scale is at most 15 here, well inside kPow10.
  if (scale > 0) v /= kPow10[scale];
  out = negative ? -v : v;
  return true;
}

// Converts by the value's own kind toward the target type. Missing is always null, and a value
// that cannot convert, such as the text "abc" for a number column, becomes a text cell of its
// textForm.
Cell NormalizeValue(const RawValue& value, Type type, std::string& buffer) {
  if (value.kind == RawKind::kMissing) return Cell::Null();
  switch (type) {
    case Type::kNumber:
      switch (value.kind) {
        case RawKind::kText: {
          // Text is trimmed and goes through the fast decimal parser.
          if (auto v = parseNumberText(trimSpace(value.text))) return Cell::Number(*v);
          break;
        }
        case RawKind::kDecimal:
          // Decimal values skip the fast path and use base::ParseFloat directly.
          if (auto v = base::ParseFloat(value.text)) return Cell::Number(*v);
          break;
        case RawKind::kInt:
          // An integer beyond the exact double range stays text instead of being rounded.
          if (exactlyRepresentable(value.integer)) {
            return Cell::Number(static_cast<double>(value.integer));
          }
          break;
        case RawKind::kFloat:
          if (std::isfinite(value.number)) return Cell::Number(value.number);
          break;
        default:
          break;
      }
      break;
    case Type::kBoolean:
      if (value.kind == RawKind::kBool) return Cell::Bool(value.boolean);
      if (value.kind == RawKind::kText) {
        std::string_view t = trimSpace(value.text);
        if (t == "true") return Cell::Bool(true);
        if (t == "false") return Cell::Bool(false);
      }
      break;
    case Type::kDate:
      if (value.kind == RawKind::kTime) {
        // A time becomes text in formatDate's form, built in buffer.
        buffer = formatDate(*value.time);
        return Cell::Text(buffer);
      }
      if (value.kind == RawKind::kText) return Cell::Text(trimSpace(value.text));
      break;
    case Type::kString:
      break;
  }
  // String columns and every failed conversion end here.
  return Cell::Text(textForm(value, buffer));
}

// Returns a code from 0 to 8 that indexes kHintTexts, with 0 meaning no hint, and only the first
// matching pattern counts.
int valueHint(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return 0;
  const char c = t[0];
  if (base::IsASCIIDigit(c) || c == '+' || c == '-') {
    // Each pattern needs a character that plain numbers lack; test for it
    // before running the pattern.
    bool comma = false, space = false, slash = false;
    int dots = 0;
    for (char ch : t) {
      comma |= ch == ',';
      space |= ch == ' ';
      slash |= ch == '/';
      dots += ch == '.';
    }
    const char last = t.back();
    const Patterns& p = patterns();
    if (comma && p.commaGrouped.Match(t)) return 1;
    if (comma && p.decimalComma.Match(t)) return 2;
    if (space && p.spaceGrouped.Match(t)) return 3;
    // Checks run in order, so "12%" is tried against the currency pattern first, because "%" is
    // not a digit, and gets code 5 only if that pattern does not match.
    if (!base::IsASCIIDigit(last) && p.currency.Match(t)) return 4;
    if (last == '%' && p.percent.Match(t)) return 5;
    if (slash && base::IsASCIIDigit(c) && p.slashDate.Match(t)) return 6;
    if (dots >= 2 && base::IsASCIIDigit(c) && p.dotDate.Match(t)) return 7;
    return 0;
  }
  // The words NA, N/A and NULL in any letter case give code 8, and all other words give 0.
  if ((c == 'N' || c == 'n') && (base::EqualFoldASCII(t, "NA") || base::EqualFoldASCII(t, "N/A") ||
                                 base::EqualFoldASCII(t, "NULL"))) {
    return 8;
  }
  return 0;
}

// hint must be a code from valueHint, 0 to 8, because the table index is not checked.
std::string_view hintText(int hint) { return kHintTexts[hint]; }

}  // namespace orvinta::parser
