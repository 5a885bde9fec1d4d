#include "base/number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"
namespace orvinta::base {

ShortestDecimal ShortestDigits(double v) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits[0] = '0';
    d.count = 1;
    d.point = 1;
    return d;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  // text is "d[.ddd]e[+-]XX".
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  for (char c : mant) {
    if (c != '.' && d.count < static_cast<int>(sizeof d.digits)) d.digits[d.count++] = c;
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  d.point = exp + 1;
  return d;
}

namespace {

void appendPlain(std::string& out, const ShortestDecimal& d) {
  if (d.negative) out.push_back('-');
  const int nd = d.count;
  std::string_view digits = d.Digits();
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += digits;
    return;
  }
  if (d.point >= nd) {
    out += digits;
    out.append(static_cast<size_t>(d.point - nd), '0');
    return;
  }
  out += digits.substr(0, static_cast<size_t>(d.point));
  out.push_back('.');
  out += digits.substr(static_cast<size_t>(d.point));
}

// d.ddde<sign><exp>, the exponent padded to minDigits.
void appendExp(std::string& out, const ShortestDecimal& d, int minDigits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out += d.Digits().substr(1);
  }
  int exp = d.Digits() == "0" ? 0 : d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  unsigned mag = static_cast<unsigned>(exp < 0 ? -exp : exp);
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, mag);
  int len = static_cast<int>(res.ptr - buf);
  for (int i = len; i < minDigits; ++i) out.push_back('0');
  out.append(buf, static_cast<size_t>(len));
}

bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

}  // namespace

void AppendJSONFloat(std::string& out, double v) {
  ShortestDecimal d = ShortestDigits(v);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    appendExp(out, d, 1);
  } else {
    appendPlain(out, d);
  }
}

std::string FormatJSONFloat(double v) {
  std::string out;
  AppendJSONFloat(out, v);
  return out;
}

void AppendFloatG(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  ShortestDecimal d = ShortestDigits(v);
  int exp = d.point - 1;
  if (v != 0 && (exp < -4 || exp >= 6)) {
    appendExp(out, d, 2);
  } else {
    appendPlain(out, d);
  }
}

std::string FormatFloatG(double v) {
  std::string out;
  AppendFloatG(out, v);
  return out;
}

std::string FormatFloatPlain(double v) {
  std::string out;
  if (appendNonFinite(out, v)) return out;
  appendPlain(out, ShortestDigits(v));
  return out;
}

std::string FormatFloatExp(double v) {
  std::string out;
  if (appendNonFinite(out, v)) return out;
  appendExp(out, ShortestDigits(v), 2);
  return out;
}

namespace {

bool equalFoldASCII(std::string_view a, std::string_view lowerWord) {
  if (a.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerWord[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<double, NumError> ParseFloat(std::string_view s, FloatSyntax syntax) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string_view body = s.substr(i);
  if (syntax == FloatSyntax::kDecimalOrSpecial) {
    if (equalFoldASCII(body, "inf") || equalFoldASCII(body, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    if (equalFoldASCII(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  // Check the decimal grammar and estimate the magnitude, which decides
  // between overflow and underflow when the value is out of range.
  size_t p = 0;
  long long lead = 0;  // decimal exponent contributed by the digits
  bool sawNonZero = false;
  bool sawDigit = false;
  while (p < body.size() && IsASCIIDigit(body[p])) {
    sawDigit = true;
    if (body[p] != '0') sawNonZero = true;
    if (sawNonZero) ++lead;
    ++p;
  }
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && IsASCIIDigit(body[p])) {
      sawDigit = true;
      if (!sawNonZero) {
        if (body[p] != '0') {
          sawNonZero = true;
        } else {
          --lead;
        }
      }
      ++p;
    }
  }
  if (!sawDigit) return std::unexpected(NumError::kSyntax);
  long long exp = 0;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    bool expNeg = false;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) {
      expNeg = body[p] == '-';
      ++p;
    }
    if (p >= body.size() || !IsASCIIDigit(body[p])) return std::unexpected(NumError::kSyntax);
    while (p < body.size() && IsASCIIDigit(body[p])) {
      if (exp < 100000000) exp = exp * 10 + (body[p] - '0');
      ++p;
    }
    if (expNeg) exp = -exp;
  }
  if (p != body.size()) return std::unexpected(NumError::kSyntax);
  double value = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    if (sawNonZero && lead + exp > 0) return std::unexpected(NumError::kRange);
    value = 0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::unexpected(NumError::kSyntax);
  }
  if (std::isinf(value)) return std::unexpected(NumError::kRange);
  return negative ? -value : value;
}

std::expected<int64_t, NumError> ParseInt64(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::unexpected(NumError::kSyntax);
  uint64_t mag = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (res.ptr != s.data() + s.size()) return std::unexpected(NumError::kSyntax);
  if (res.ec == std::errc::result_out_of_range) return std::unexpected(NumError::kRange);
  if (res.ec != std::errc()) return std::unexpected(NumError::kSyntax);
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (mag > kLimit + 1) return std::unexpected(NumError::kRange);
    return mag == kLimit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kLimit) return std::unexpected(NumError::kRange);
  return static_cast<int64_t>(mag);
}

std::expected<uint64_t, NumError> ParseUint64(std::string_view s, int base) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::unexpected(NumError::kSyntax);
  uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (res.ptr != s.data() + s.size()) return std::unexpected(NumError::kSyntax);
  if (res.ec == std::errc::result_out_of_range) return std::unexpected(NumError::kRange);
  if (res.ec != std::errc()) return std::unexpected(NumError::kSyntax);
  return v;
}

std::expected<int64_t, NumError> FloatToInt64(double v) noexcept {
  // 2^63 is exactly representable; every double below it in magnitude
  // converts without undefined behaviour.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(v >= -kTwo63 && v < kTwo63)) return std::unexpected(NumError::kRange);
  if (v != std::trunc(v)) return std::unexpected(NumError::kSyntax);
  return static_cast<int64_t>(v);
}

}  // namespace orvinta::base
