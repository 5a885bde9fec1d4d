#include "base/time.h"

#include <time.h>

#include <chrono>

namespace orvinta::base {

int64_t DaysFromCivil(int64_t y, int m, int d) noexcept {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

bool IsLeapYear(int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t y, int m) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

int WeekdayFromDays(int64_t days) noexcept {
  // 1970-01-01 was a Thursday.
  int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

Time Time::FromUnix(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds, std::string zone) {
  Time t;
  t.unix_ = unixSeconds;
  t.nanos_ = nanos;
  t.offset_ = offsetSeconds;
  t.zone_ = std::move(zone);
  return t;
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                     int32_t nanos, int32_t offsetSeconds, std::string zone) {
  int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return FromUnix(local - offsetSeconds, nanos, offsetSeconds, std::move(zone));
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return FromUnix(floorDiv(ns, 1000000000),
                  static_cast<int32_t>(ns - floorDiv(ns, 1000000000) * 1000000000));
}

Time Time::NowLocal() {
  Time utc = Now();
  time_t secs = static_cast<time_t>(utc.UnixSeconds());
  struct tm tmv;
  if (::localtime_r(&secs, &tmv) == nullptr) return utc;
  std::string zone = tmv.tm_zone != nullptr ? tmv.tm_zone : "";
  if (tmv.tm_gmtoff == 0 && (zone == "UTC" || zone == "GMT")) zone = "UTC";
  return FromUnix(utc.UnixSeconds(), utc.Nanos(), static_cast<int32_t>(tmv.tm_gmtoff),
                  std::move(zone));
}

int64_t Time::LocalDays() const noexcept { return floorDiv(unix_ + offset_, kSecondsPerDay); }

int64_t Time::UTCDays() const noexcept { return floorDiv(unix_, kSecondsPerDay); }

Civil Time::Local() const noexcept {
  int64_t local = unix_ + offset_;
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  CivilDate d = CivilFromDays(days);
  Civil c;
  c.year = d.year;
  c.month = d.month;
  c.day = d.day;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nanos_;
  c.weekday = WeekdayFromDays(days);
  c.yearDay = static_cast<int>(days - DaysFromCivil(d.year, 1, 1)) + 1;
  return c;
}

Time Time::InUTC() const { return FromUnix(unix_, nanos_, 0, "UTC"); }

namespace {

inline bool digitsAt(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  value = v;
  return true;
}

bool parseDatePart(std::string_view s, int& y, int& m, int& d) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digitsAt(s, 0, 4, y) || !digitsAt(s, 5, 2, m) || !digitsAt(s, 8, 2, d)) return false;
  return m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void appendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string digits = std::to_string(y);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

void appendDate(std::string& out, const Civil& c) {
  appendYear(out, c.year);
  out.push_back('-');
  append2(out, c.month);
  out.push_back('-');
  append2(out, c.day);
}

void appendClock(std::string& out, const Civil& c) {
  append2(out, c.hour);
  out.push_back(':');
  append2(out, c.minute);
  out.push_back(':');
  append2(out, c.second);
}

void appendOffset(std::string& out, int32_t offset, bool colon) {
  out.push_back(offset < 0 ? '-' : '+');
  int32_t a = offset < 0 ? -offset : offset;
  append2(out, a / 3600);
  if (colon) out.push_back(':');
  append2(out, a / 60 % 60);
}

}  // namespace

std::optional<Time> ParseDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || !parseDatePart(s, y, m, d)) return std::nullopt;
  return Time::FromCivil(y, m, d, 0, 0, 0, 0, 0, "UTC");
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!parseDatePart(s, y, mo, d)) return std::nullopt;
  if (s.size() < 20 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (!digitsAt(s, 11, 2, h) || !digitsAt(s, 14, 2, mi) || !digitsAt(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t p = 19;
  int32_t nanos = 0;
  if (s[p] == '.' || s[p] == ',') {
    ++p;
    size_t start = p;
    int count = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (count < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++count;
      }
      ++p;
    }
    if (p == start) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }
  if (p >= s.size()) return std::nullopt;
  if (s[p] == 'Z') {
    if (p + 1 != s.size()) return std::nullopt;
    return Time::FromCivil(y, mo, d, h, mi, sec, nanos, 0, "UTC");
  }
  if (s[p] != '+' && s[p] != '-') return std::nullopt;
  int oh, om;
  if (p + 6 != s.size() || s[p + 3] != ':' || !digitsAt(s, p + 1, 2, oh) ||
      !digitsAt(s, p + 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  int32_t offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
  return Time::FromCivil(y, mo, d, h, mi, sec, nanos, offset, "");
}

void AppendFraction(std::string& out, int32_t nanos) {
  if (nanos == 0) return;
  char buf[9];
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (len > 0 && buf[len - 1] == '0') --len;
  out.push_back('.');
  out.append(buf, static_cast<size_t>(len));
}

std::string FormatDate(const Time& t) {
  std::string out;
  appendDate(out, t.Local());
  return out;
}

namespace {
std::string formatRFC3339(const Time& t, bool nano) {
  Civil c = t.Local();
  std::string out;
  appendDate(out, c);
  out.push_back('T');
  appendClock(out, c);
  if (nano) AppendFraction(out, c.nanosecond);
  if (t.OffsetSeconds() == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, t.OffsetSeconds(), true);
  }
  return out;
}
}  // namespace

std::string FormatRFC3339(const Time& t) { return formatRFC3339(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return formatRFC3339(t, true); }

std::string FormatTimeValue(const Time& t) {
  Civil c = t.Local();
  std::string out;
  appendDate(out, c);
  out.push_back(' ');
  appendClock(out, c);
  AppendFraction(out, c.nanosecond);
  out.push_back(' ');
  appendOffset(out, t.OffsetSeconds(), false);
  out.push_back(' ');
  if (t.Zone().empty()) {
    appendOffset(out, t.OffsetSeconds(), false);
  } else {
    out += t.Zone();
  }
  return out;
}

}  // namespace orvinta::base
