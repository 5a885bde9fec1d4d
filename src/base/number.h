#pragma once

// Locale-free number texts.
//
// Every float layout starts from the shortest decimal digits that read back as
// the same double (std::to_chars in scientific form); the layouts themselves
// are built here, because to_chars in fixed form prints exact rather than
// shortest digits for large values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvinta::base {

// The shortest round-trip decimal form of a finite double:
// value = (negative ? -1 : 1) * 0.d1d2d3... * 10^point, digits without leading
// or trailing zeros, except zero itself, which is digits "0" and point 1.
struct ShortestDecimal {
  bool negative = false;
  int count = 0;  // number of digits, 1 to 17
  int point = 0;
  char digits[24] = {};
  std::string_view Digits() const noexcept {
    return std::string_view(digits, static_cast<size_t>(count));
  }
};

// Requires a finite value.
ShortestDecimal ShortestDigits(double v);

// The JSON layout: plain decimal when |v| is 0 or from 1e-6 up to below 1e21,
// else exponent form with a sign and no leading exponent zeros (1e+21, 1e-7,
// 1.5e-9). Negative zero is "-0". Requires a finite value.
std::string FormatJSONFloat(double v);
void AppendJSONFloat(std::string& out, double v);

// The general layout: "NaN", "+Inf", "-Inf" for the non-finite values;
// otherwise plain when the exponent of the first significant digit lies
// between -4 and 5, else d.ddde±XX with at least two exponent digits
// (1234567 gives "1.234567e+06", 0.00001 gives "1e-05").
std::string FormatFloatG(double v);
void AppendFloatG(std::string& out, double v);

// Plain notation of the shortest digits, zeros filling up to the decimal point
// (2^60 gives "1152921504606847000"). NaN and the infinities as FormatFloatG.
std::string FormatFloatPlain(double v);

// Exponent notation of the shortest digits, "d.ddde±XX".
std::string FormatFloatExp(double v);

enum class NumError {
  kSyntax,  // not a number of the accepted grammar, or text left over
  kRange,   // the value does not fit the target type
};

enum class FloatSyntax {
  kDecimal,           // [+-] digits [. digits] [e [+-] digits], or [+-] . digits [...]
  kDecimalOrSpecial,  // also "inf", "infinity" and "nan" in any letter case, signed or not
};

// Parses the whole of s as a double. A literal beyond the double range gives
// kRange; one that underflows reads as zero of its sign. Digit-group
// underscores, hexadecimal forms and surrounding blanks are syntax errors.
std::expected<double, NumError> ParseFloat(std::string_view s,
                                           FloatSyntax syntax = FloatSyntax::kDecimal);

// Parses the whole of s as an integer in the given base (2 to 36, no prefix),
// with an optional "+" or "-" sign.
std::expected<int64_t, NumError> ParseInt64(std::string_view s, int base = 10);
// The same without a "-" sign ("+" is accepted).
std::expected<uint64_t, NumError> ParseUint64(std::string_view s, int base = 10);

// The integer n when v is an integer value within the int64 range, so that the
// conversion is defined; nothing otherwise (NaN, infinities, fractions, and
// values at or beyond 2^63 in magnitude except -2^63).
std::expected<int64_t, NumError> FloatToInt64(double v) noexcept;

}  // namespace orvinta::base
