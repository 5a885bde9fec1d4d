#pragma once

// Time values: an instant with the zone offset it was written in and an
// optional zone name, plus the proleptic Gregorian calendar arithmetic that
// dates, periods and bins need. No time-zone database is consulted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta::base {

// Days since 1970-01-01 of a civil date; month 1-12, day 1-31 (not checked).
int64_t DaysFromCivil(int64_t year, int month, int day) noexcept;

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};
CivilDate CivilFromDays(int64_t days) noexcept;

bool IsLeapYear(int64_t year) noexcept;
int DaysInMonth(int64_t year, int month) noexcept;
// 0 = Sunday ... 6 = Saturday.
int WeekdayFromDays(int64_t days) noexcept;

// The clock reading of a time value in its own zone.
struct Civil {
  int64_t year;
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-59
  int32_t nanosecond;
  int weekday;  // 0 = Sunday
  int yearDay;  // 1-366
};

class Time {
 public:
  // The Unix epoch in UTC.
  Time() = default;

  // The instant unixSeconds + nanos (0 <= nanos < 1e9) shown at the given UTC
  // offset. zone is the zone's name: "UTC" for UTC, empty for a fixed offset
  // without a name.
  static Time FromUnix(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds = 0,
                       std::string zone = "UTC");

  // The instant whose clock reads the given civil fields at offsetSeconds.
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                        int32_t nanos, int32_t offsetSeconds, std::string zone);

  // The current instant in UTC.
  static Time Now();
  // The current instant in the process's local zone (the offset and zone
  // abbreviation the C library gives for it).
  static Time NowLocal();

  int64_t UnixSeconds() const noexcept { return unix_; }
  int32_t Nanos() const noexcept { return nanos_; }
  int32_t OffsetSeconds() const noexcept { return offset_; }
  const std::string& Zone() const noexcept { return zone_; }
  bool IsUTC() const noexcept { return offset_ == 0 && zone_ == "UTC"; }

  // The clock reading in this value's own zone.
  Civil Local() const noexcept;
  // Days since 1970-01-01 of the local date.
  int64_t LocalDays() const noexcept;
  // Days since 1970-01-01 of the date in UTC.
  int64_t UTCDays() const noexcept;

  // The same instant in UTC.
  Time InUTC() const;

  // Instant order; zones do not matter.
  friend bool operator==(const Time& a, const Time& b) noexcept {
    return a.unix_ == b.unix_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) noexcept {
    if (a.unix_ != b.unix_) return a.unix_ <=> b.unix_;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t unix_ = 0;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
  std::string zone_ = "UTC";
};

// "YYYY-MM-DD" with a four-digit year, two-digit month 01-12 and a two-digit
// day that exists in that month; midnight UTC of that day.
std::optional<Time> ParseDate(std::string_view s);

// "YYYY-MM-DDTHH:MM:SS" (upper-case T; hours 00-23, minutes and seconds
// 00-59), an optional fraction ("." or "," and one or more digits, digits
// after the ninth ignored), then "Z" (zone "UTC") or +hh:mm / -hh:mm (a fixed
// offset without a name).
std::optional<Time> ParseRFC3339(std::string_view s);

// "YYYY-MM-DD" of the local date.
std::string FormatDate(const Time& t);
// "YYYY-MM-DDTHH:MM:SS" then "Z" for offset zero or +hh:mm / -hh:mm.
std::string FormatRFC3339(const Time& t);
// As FormatRFC3339 with "." and the fraction (trailing zeros dropped) when it
// is not zero.
std::string FormatRFC3339Nano(const Time& t);
// "YYYY-MM-DD HH:MM:SS[.fraction] +hhmm ZONE", ZONE being the zone's name or,
// without one, the offset again as +hhmm.
std::string FormatTimeValue(const Time& t);

// Appends "." and the nanoseconds with trailing zeros dropped; nothing for 0.
void AppendFraction(std::string& out, int32_t nanos);

}  // namespace orvinta::base
