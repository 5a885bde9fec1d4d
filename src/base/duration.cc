/*
 * ParseDuration reads the text as number-and-unit pairs, summing unsigned nanoseconds that must
 * stay within 2^63 so that the most negative int64 is still reachable. FormatDuration writes back
 * to front into a fixed buffer, unit letters first, then the trimmed fraction and integer digits.
 * RoundDuration works on the signed count and saturates at the int64 limits.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/text.h"

namespace orvinta::base {
namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
// 2^63 is the magnitude of INT64_MIN; positive totals must end below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool unitOf(std::string_view u, uint64_t& unit) {
  if (u == "ns") {
    unit = kNs;
  } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
    unit = kUs;
  } else if (u == "ms") {
    unit = kMs;
  } else if (u == "s") {
    unit = kSec;
  } else if (u == "m") {
    unit = kMin;
  } else if (u == "h") {
    unit = kHour;
  } else {
    return false;
  }
  return true;
}

Error invalid(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

}  // namespace

Expected<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0", with or without a sign, is the one unitless form.
  if (s == "0") return Duration(0);
  if (s.empty()) return Unexpected(invalid(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsASCIIDigit(s[0]))) return Unexpected(invalid(orig));
    // Integer part; overflow is invalid.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsASCIIDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap the unsigned value.
      if (v > (kLimit - 1) / 10) return Unexpected(invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Unexpected(invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are read but ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      // Only the digits that fit enter f, and scale counts just those, so later digits change
      // nothing.
      for (; j < s.size() && IsASCIIDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Unexpected(invalid(orig));
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsASCIIDigit(s[u])) ++u;
    if (u == 0) return Unexpected(Error("time: missing unit in duration " + Quote(orig)));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (!unitOf(unitText, unit)) {
      return Unexpected(
          Error("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig)));
    }
    if (v > kLimit / unit) return Unexpected(invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h": v = 1 * 3600e9 = 3.6e12, f = 5 and scale = 10 add 5 * 3.6e11 = 1.8e12, giving
      // 5.4e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Unexpected(invalid(orig));
    }
    total += v;
    if (total > kLimit) return Unexpected(invalid(orig));
  }
  // Unsigned negation: a total of exactly 2^63 becomes INT64_MIN, allowed only with the minus
  // sign.
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return Unexpected(invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec's fraction, trailing zeros and a bare point dropped, in
// front of pos in buf; returns the new start and v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    // Digits come lowest first, so zeros are dropped until the first nonzero digit, which trims
    // trailing zeros.
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool negative = n < 0;
  // Negating as unsigned gives the magnitude even for INT64_MIN.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSec) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < kUs) {
      buf[--w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign
      // The micro sign's two UTF-8 bytes are written last byte first.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    // For 1500000 ns: prec 6 prints ".5" and leaves 1, giving "1.5ms".
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    // For 90e9 ns: no fraction, 90 % 60 gives "30s", 1 remaining gives "1m30s".
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Duration RoundDuration(Duration d, Duration m) noexcept {
  const int64_t n = d.count();
  const int64_t step = m.count();
  if (step <= 0) return d;
  // The remainder takes n's sign, so for negative n it is flipped to a magnitude below.
  int64_t r = n % step;
  int64_t out = 0;
  if (n < 0) {
    r = -r;
    // For n = -7, step = 5: r = 2 rounds toward zero to -5; for n = -8, r = 3 rounds away to -10.
    if (r + r < step) return Duration(n + r);
    if (__builtin_sub_overflow(n, step - r, &out)) return Duration(INT64_MIN);
    return Duration(out);
  }
  // A remainder of exactly half the step fails this test and rounds away from zero.
  if (r + r < step) return Duration(n - r);
  if (__builtin_add_overflow(n, step - r, &out)) return Duration(INT64_MAX);
  return Duration(out);
}

}  // namespace orvinta::base
