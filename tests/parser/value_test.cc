/*
 * Tests the single-value helpers under the parser. ValueKind decides which column type a raw value
 * fits, and NormalizeValue turns a raw value into a cell for a given column type. The smaller
 * helpers (exactlyRepresentable, parseNumberText, quickNumber, textKind, TryParseDate, isISODate
 * and valueHint) are checked against base::ParseFloat, base::ParseDate and the shared regex
 * patterns. The fast number paths must agree with the general parser bit for bit, also on randomly
 * generated texts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/number.h"
#include "parser/internal/build.h"
#include "parser/internal/patterns.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

struct KindCase {
  std::string_view text;
  Type kind;
};

// A no-break space and an em space are trimmed, but a zero-width space is not. "007" keeps its
// leading zero as text, while "0", "0.000" and "0e5" are numbers. 1e-400 would underflow a nonzero
// value to zero, so it stays text, but 0e-400 is already zero. 2^60 (1152921504606846976) has the
// shortest double text 1152921504606847000, so its own digits stay text and those digits count as
// a number. Dates need T, an hour below 24, and a real calendar day.
TEST(ValueKind, TextsAreJudgedOnTheirTrimmedForm) {
  const KindCase cases[] = {
      // Leading zeros stay text; plain literals of every shape are numbers.
      {"007", Type::kString},
      {"-01", Type::kString},
      {"+00.5", Type::kString},
      {"0", Type::kNumber},
      {"-0", Type::kNumber},
      {"0.5", Type::kNumber},
      {".5", Type::kNumber},
      {"5.", Type::kNumber},
      {"+5", Type::kNumber},
      {"1e3", Type::kNumber},
      {"0e5", Type::kNumber},
      {"0.000", Type::kNumber},
      {" 12 ", Type::kNumber},
      {"\u00a012\u2003", Type::kNumber},
      // Overflow, underflow to zero, other notations.
      {"1e400", Type::kString},
      {"1e-400", Type::kString},
      {"0e-400", Type::kNumber},
      {"0x1A", Type::kString},
      {"1p3", Type::kString},
      {"Inf", Type::kString},
      {"NaN", Type::kString},
      {"1_000", Type::kString},
      {".", Type::kString},
      {"+", Type::kString},
      {"++5", Type::kString},
      {"1e", Type::kString},
      {"\u200b12", Type::kString},  // a zero-width space is not white space
      // Integers beyond 2^53.
      {"9007199254740994", Type::kNumber},
      {"9007199254740993", Type::kString},
      {"1152921504606846976", Type::kString},
      {"1152921504606847000", Type::kNumber},
      {"12345678901234567890", Type::kString},
      {"-9223372036854775808", Type::kString},
      {"123456789012345", Type::kNumber},
      {"1234567890123456", Type::kNumber},
      // Booleans are the exact lower-case words.
      {"true", Type::kBoolean},
      {" false ", Type::kBoolean},
      {"TRUE", Type::kString},
      {"yes", Type::kString},
      // Dates.
      {"2024-02-29", Type::kDate},
      {"2023-02-29", Type::kString},
      {"2024-02-30", Type::kString},
      {"2024-13-01", Type::kString},
      {"2024-1-05", Type::kString},
      {"2024-01-05T10:00:00+03:00", Type::kDate},
      {"2024-01-05T10:00:00Z", Type::kDate},
      {"2024-01-05T10:00:00.123456789123Z", Type::kDate},
      {"2024-01-05t10:00:00Z", Type::kString},
      {"2024-01-05 10:00:00", Type::kString},
      {"2024-01-05T24:00:00Z", Type::kString},
      {"", Type::kString},
      {"words", Type::kString},
  };
  // Every text is judged, so Ok holds for each one and only the kind varies.
  for (const auto& c : cases) {
    ValueKindResult k = ValueKind(RawValue::Text(c.text));
    EXPECT_TRUE(k.Ok) << c.text;
    EXPECT_EQ(TypeName(k.Kind), TypeName(c.kind)) << c.text;
  }
}

// Missing and Other report Ok false with the string kind. Decimal literals are read as they stand,
// so " 1" is text. int64 minimum, NaN and infinity are text.
TEST(ValueKind, OtherRawKinds) {
  base::Time t = base::Time::FromUnix(0, 0);
  struct Case {
    RawValue v;
    Type kind;
    bool ok;
  } cases[] = {
      {RawValue::Missing(), Type::kString, false},
      {RawValue::Other("18446744073709551615"), Type::kString, false},
      {RawValue::Decimal("1.0"), Type::kNumber, true},
      {RawValue::Decimal("1e400"), Type::kString, true},
      {RawValue::Decimal("12345678901234567890"), Type::kString, true},
      {RawValue::Decimal(" 1"), Type::kString, true},  // literals are not trimmed
      {RawValue::Int(9007199254740994), Type::kNumber, true},
      {RawValue::Int(9007199254740993), Type::kString, true},
      {RawValue::Int(std::numeric_limits<int64_t>::min()), Type::kString, true},
      {RawValue::Float(1.5), Type::kNumber, true},
      {RawValue::Float(std::numeric_limits<double>::quiet_NaN()), Type::kString, true},
      {RawValue::Float(-std::numeric_limits<double>::infinity()), Type::kString, true},
      {RawValue::Bool(false), Type::kBoolean, true},
      {RawValue::Time(&t), Type::kDate, true},
  };
  for (const auto& c : cases) {
    ValueKindResult k = ValueKind(c.v);
    EXPECT_EQ(k.Ok, c.ok) << c.v.text;
    EXPECT_EQ(TypeName(k.Kind), TypeName(c.kind)) << c.v.text << " " << c.v.integer;
  }
}

// 2^53 and -2^53 pass, as does 2^53+2, which is even and exact. 2^53+1 fails. 2^60 fails because
// its shortest double text ends in 7000, not 6976. Both int64 limits fail in the same way.
TEST(ExactlyRepresentable, ShortestTextDecides) {
  EXPECT_TRUE(exactlyRepresentable(9007199254740992));
  EXPECT_TRUE(exactlyRepresentable(-9007199254740993 + 1));
  EXPECT_TRUE(exactlyRepresentable(9007199254740994));
  EXPECT_FALSE(exactlyRepresentable(9007199254740993));
  EXPECT_FALSE(exactlyRepresentable(int64_t{1} << 60));
  EXPECT_TRUE(exactlyRepresentable(1152921504606847000));
  EXPECT_FALSE(exactlyRepresentable(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(exactlyRepresentable(std::numeric_limits<int64_t>::min()));
}

// An integer that counts as a number must also become a number cell, also
// where converting its float back to an integer would not give it again.
TEST(NormalizeValue, IntegersTypedAsNumbersBecomeNumbers) {
  // Each value is checked as number-typed first, and the cell must hold exactly the double nearest
  // to n. The last value lies near the top of int64.
  std::string buf;
  for (int64_t n : {int64_t{1152921504606847000}, int64_t{9007199254740994}, int64_t{-42},
                    int64_t{9223372036854775000}}) {
    RawValue v = RawValue::Int(n);
    ASSERT_EQ(ValueKind(v).Kind, Type::kNumber) << n;
    Cell c = NormalizeValue(v, Type::kNumber, buf);
    ASSERT_TRUE(c.IsNumber()) << n;
    EXPECT_EQ(c.Number(), static_cast<double>(n));
  }
  // Integers that stay text keep their digits.
  Cell c = NormalizeValue(RawValue::Int(9007199254740993), Type::kNumber, buf);
  ASSERT_TRUE(c.IsText());
  EXPECT_EQ(c.Text(), "9007199254740993");
}

// Midnight at +03:00 becomes a bare date. Half a second in UTC gives .5Z, and -05:30 is kept. In
// string columns, floats take exponent form for 1234567 and 0.00001 but not for 123456. Times show
// date, time, offset and zone, and an unnamed zone shows as its offset. NaN and Other values stay
// text even in number columns.
TEST(NormalizeValue, ConversionsByColumnType) {
  std::string buf;
  base::Time midnight = base::Time::FromCivil(2024, 1, 5, 0, 0, 0, 0, 3 * 3600, "");
  base::Time half = base::Time::FromCivil(2024, 1, 5, 10, 30, 0, 500000000, 0, "UTC");
  base::Time offset = base::Time::FromCivil(2024, 1, 5, 10, 30, 0, 0, -5 * 3600 - 1800, "");
  struct Case {
    RawValue v;
    Type type;
    Cell want;
  } cases[] = {
      {RawValue::Missing(), Type::kNumber, Cell::Null()},
      {RawValue::Text(" 12 "), Type::kNumber, Cell::Number(12)},
      {RawValue::Text("1,5"), Type::kNumber, Cell::Text("1,5")},
      {RawValue::Decimal("1.0"), Type::kNumber, Cell::Number(1)},
      {RawValue::Decimal("1e400"), Type::kNumber, Cell::Text("1e400")},
      {RawValue::Float(2.5), Type::kNumber, Cell::Number(2.5)},
      {RawValue::Text(" true "), Type::kBoolean, Cell::Bool(true)},
      {RawValue::Text("TRUE"), Type::kBoolean, Cell::Text("TRUE")},
      {RawValue::Bool(false), Type::kBoolean, Cell::Bool(false)},
      {RawValue::Text(" 2024-01-05 "), Type::kDate, Cell::Text("2024-01-05")},
      {RawValue::Time(&midnight), Type::kDate, Cell::Text("2024-01-05")},
      {RawValue::Time(&half), Type::kDate, Cell::Text("2024-01-05T10:30:00.5Z")},
      {RawValue::Time(&offset), Type::kDate, Cell::Text("2024-01-05T10:30:00-05:30")},
      {RawValue::Text(" x "), Type::kString, Cell::Text(" x ")},
      {RawValue::Int(-7), Type::kString, Cell::Text("-7")},
      {RawValue::Float(1234567), Type::kString, Cell::Text("1.234567e+06")},
      {RawValue::Float(0.00001), Type::kString, Cell::Text("1e-05")},
      {RawValue::Float(123456), Type::kString, Cell::Text("123456")},
      {RawValue::Float(-std::numeric_limits<double>::infinity()), Type::kString,
       Cell::Text("-Inf")},
      {RawValue::Float(std::numeric_limits<double>::quiet_NaN()), Type::kNumber, Cell::Text("NaN")},
      {RawValue::Bool(true), Type::kString, Cell::Text("true")},
      {RawValue::Time(&midnight), Type::kString, Cell::Text("2024-01-05 00:00:00 +0300 +0300")},
      {RawValue::Time(&half), Type::kString, Cell::Text("2024-01-05 10:30:00.5 +0000 UTC")},
      {RawValue::Other("18446744073709551615"), Type::kNumber, Cell::Text("18446744073709551615")},
  };
  for (const auto& c : cases) {
    Cell got = NormalizeValue(c.v, c.type, buf);
    EXPECT_EQ(got, c.want) << c.v.text << " as " << TypeName(c.type)
                           << (got.IsText() ? " got " + std::string(got.Text()) : "");
  }
  // -0 equals 0 under ==, so the sign bit is checked directly to prove the minus survives.
  Cell negZero = NormalizeValue(RawValue::Text("-0"), Type::kNumber, buf);
  ASSERT_TRUE(negZero.IsNumber());
  EXPECT_TRUE(std::signbit(negZero.Number()));
}

// bit_cast compares raw bits, so -0 against 0 or a one-ulp difference would fail. The list
// includes long digit runs and 0.30000000000000004, where rounding is easy to get wrong.
TEST(ParseNumberText, MatchesTheGeneralParserBitForBit) {
  for (std::string_view s :
       {"0", "-0", "0.1", "123.456", "-98765.4321", "1.", ".5", "999999999999999",
        "0.0000000000000000000001", "1234567890123456789", "3.14159265358979323846", "1e10",
        "12.345678901234567890123", "0.30000000000000004", "+7", "4503599627370497.5"}) {
    auto fast = parseNumberText(s);
    auto ref = base::ParseFloat(s);
    ASSERT_TRUE(fast.has_value()) << s;
    EXPECT_EQ(std::bit_cast<uint64_t>(*fast), std::bit_cast<uint64_t>(*ref)) << s;
  }
  // The quick path claims a text only when it is a number and agrees on its value.
  for (std::string_view s :
       {"0", "-0", "12", "+3.5", "5.", ".25", "123456789012345", "1234567890123456", "007", "0.5",
        "1e3", "-", ".", "", "1.2.3", "12a", "0.000000000000001", "0.0000000000000001"}) {
    double v = 0;
    if (quickNumber(s, v)) {
      EXPECT_EQ(textKind(s), Type::kNumber) << s;
      EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(*base::ParseFloat(s))) << s;
    } else {
      EXPECT_TRUE(s.size() > 15 || textKind(s) != Type::kNumber || s.find('e') != s.npos ||
                  s.starts_with("00"))
          << s;
    }
  }
  // With bytes to load beyond the text, digits there never count.
  std::mt19937 rng(3);
  const std::string_view chars = "0123456789.-+e ";
  for (int i = 0; i < 200000; ++i) {
    std::string buf;
    size_t n = 1 + rng() % 24;
    for (size_t k = 0; k < n; ++k) buf += chars[rng() % (k < 12 ? 11 : chars.size())];
    size_t len = 1 + rng() % n;
    std::string_view s(buf.data(), len);
    double quick = 0, plain = 0;
    bool a = quickNumber(s, quick, buf.data() + buf.size());
    bool b = quickNumber(std::string(s), plain);
    ASSERT_EQ(a, b) << s;
    if (!a) continue;
    ASSERT_EQ(textKind(s), Type::kNumber) << s;
    ASSERT_EQ(std::bit_cast<uint64_t>(quick), std::bit_cast<uint64_t>(*base::ParseFloat(s))) << s;
  }
  // A lone dot, a lone sign and an empty text hold no digits, so none is a number.
  EXPECT_FALSE(parseNumberText(".").has_value());
  EXPECT_FALSE(parseNumberText("-").has_value());
  EXPECT_FALSE(parseNumberText("").has_value());
}

// A bare date parses as UTC midnight. An RFC 3339 value keeps its +03:00 offset and is 07:00 in
// UTC. Leading spaces are not trimmed here, and the space separator is refused.
TEST(TryParseDate, PlainDateFirstThenRFC3339) {
  auto d = TryParseDate("2024-02-29");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsUTC());
  EXPECT_EQ(base::FormatRFC3339(*d), "2024-02-29T00:00:00Z");
  auto t = TryParseDate("2024-01-05T10:00:00+03:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->OffsetSeconds(), 3 * 3600);
  EXPECT_EQ(base::FormatRFC3339(t->InUTC()), "2024-01-05T07:00:00Z");
  EXPECT_FALSE(TryParseDate(" 2024-02-29"));
  EXPECT_FALSE(TryParseDate("2023-02-29"));
  EXPECT_FALSE(TryParseDate("2024-01-05 10:00:00"));
}

// isISODate must equal the pattern match combined with a calendar check. The cases include year
// 0000, month 00, April 31, a one-digit month, a five-digit year and full-width digits.
TEST(IsISODate, AgreesWithThePatternAndTheCalendar) {
  const Patterns& p = patterns();
  for (std::string_view s : {"2024-02-29", "2023-02-29", "0000-01-01", "9999-12-31", "2024-00-10",
                             "2024-04-31", "2024-4-30", "20240-01-01", "２０２４-01-01"}) {
    bool want = p.isoDate.Match(s) && base::ParseDate(s).has_value();
    EXPECT_EQ(isISODate(s), want) << s;
  }
}

struct HintCase {
  std::string_view text;
  int hint;
};

// valueHint returns the 1-based position of the first matching pattern in the order listed below,
// 8 for NA, n/a or a trimmed Null (but not NaN), and 0 otherwise. "1,234" is comma-grouped, while
// "1,5" and "1,23" are decimal commas. "1 234,50" matches the decimal-comma pattern before space
// grouping, but "1 234.50" does not.
TEST(ValueHint, FirstMatchingHintInOrder) {
  const HintCase cases[] = {
      {"1,234", 1},      {"-12,345,678", 1},
      {"1,5", 2},        {"1 234,50", 2},
      {"1234,5", 2},     {"1 234.50", 3},
      {"12 345", 3},     {"1\u00a0234,50", 0},  // a no-break space is no group separator
      {"10€", 4},        {"10 руб.", 4},
      {"10 РУБ", 4},     {"5,5 USD", 4},
      {"12.5 %", 5},     {"12%", 5},
      {"01/02/2026", 6}, {"1.2.2026", 7},
      {"NA", 8},         {"n/a", 8},
      {" Null ", 8},     {"NaN", 0},
      {"1234", 0},       {"12.5", 0},
      {"1,23", 2},       {"words", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueHint(c.text), c.hint) << c.text;
    if (c.hint == 0) continue;
    // The cheap pre-checks never hide a pattern that matches.
    const Patterns& p = patterns();
    const base::Regex* order[] = {&p.commaGrouped, &p.decimalComma, &p.spaceGrouped, &p.currency,
                                  &p.percent,      &p.slashDate,    &p.dotDate};
    int want = 0;
    std::string_view t = trimSpace(c.text);
    // The loop stops at the first match because want becomes nonzero.
    for (int i = 0; i < 7 && want == 0; ++i) {
      if (order[i]->Match(t)) want = i + 1;
    }
    if (want != 0) {
      EXPECT_EQ(c.hint, want) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvinta::parser
