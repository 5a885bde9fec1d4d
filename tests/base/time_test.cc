#include "base/time.h"

#include <gtest/gtest.h>

namespace orvinta::base {
namespace {

TEST(Calendar, CivilDaysRoundTripAndWeekdays) {
  for (int64_t days = -800000; days <= 800000; days += 997) {
    CivilDate c = CivilFromDays(days);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), days);
  }
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(WeekdayFromDays(DaysFromCivil(2024, 1, 1)), 1);  // a Monday
  EXPECT_EQ(WeekdayFromDays(DaysFromCivil(1969, 12, 28)), 0);
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
}

TEST(Time, ParseDate) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"2024-02-29", true},  {"2023-02-29", false}, {"2024-02-30", false}, {"2024-13-01", false},
      {"2024-00-10", false}, {"2024-1-05", false},  {"24-01-05", false},   {"2024-01-05 ", false},
      {"0000-01-01", true},  {"2024/01/05", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDate(c.in).has_value(), c.ok) << c.in;
  Time t = *ParseDate("2024-01-05");
  EXPECT_TRUE(t.IsUTC());
  EXPECT_EQ(FormatDate(t), "2024-01-05");
  EXPECT_EQ(t.UnixSeconds(), DaysFromCivil(2024, 1, 5) * 86400);
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    bool ok;
    const char* nano;  // FormatRFC3339Nano of the result
  } cases[] = {
      {"2024-01-05T10:00:00+03:00", true, "2024-01-05T10:00:00+03:00"},
      {"2024-01-05T10:30:00.5Z", true, "2024-01-05T10:30:00.5Z"},
      {"2024-01-05T10:30:00,25Z", true, "2024-01-05T10:30:00.25Z"},
      {"2024-01-05T10:30:00.1234567891234Z", true, "2024-01-05T10:30:00.123456789Z"},
      {"2024-01-05T23:59:59-09:30", true, "2024-01-05T23:59:59-09:30"},
      {"2024-01-05T10:00:00+00:00", true, "2024-01-05T10:00:00Z"},
      {"2024-01-05T10:00:00", false, ""},
      {"2024-01-05t10:00:00Z", false, ""},
      {"2024-01-05 10:00:00Z", false, ""},
      {"2024-01-05T24:00:00Z", false, ""},
      {"2024-01-05T10:60:00Z", false, ""},
      {"2024-01-05T10:00:60Z", false, ""},
      {"2024-01-05T10:00:00+24:00", false, ""},
      {"2024-01-05T10:00:00+0300", false, ""},
      {"2024-01-05T10:00:00.Z", false, ""},
      {"2024-01-05T10:00:00Z ", false, ""},
      {"2024-01-05T10:00:00z", false, ""},
      {"2023-02-29T10:00:00Z", false, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(FormatRFC3339Nano(*t), c.nano) << c.in;
    }
  }
  Time t = *ParseRFC3339("2024-01-05T10:00:00+03:00");
  EXPECT_EQ(t.UnixSeconds(), DaysFromCivil(2024, 1, 5) * 86400 + 7 * 3600);
  EXPECT_EQ(t.OffsetSeconds(), 3 * 3600);
  EXPECT_EQ(t.Zone(), "");
  EXPECT_EQ(t.Local().hour, 10);
  EXPECT_EQ(t.InUTC().Local().hour, 7);
  EXPECT_EQ(Time::FromCivil(1969, 12, 31, 23, 0, 0, 0, -3600, "").UTCDays(), 0);
  EXPECT_EQ(Time::FromCivil(1970, 1, 1, 0, 30, 0, 0, 3600, "").UTCDays(), -1);
  EXPECT_EQ(ParseRFC3339("2024-01-05T10:00:00Z")->Zone(), "UTC");
}

TEST(Time, TextForms) {
  Time named = Time::FromCivil(2024, 1, 5, 10, 30, 0, 500000000, 0, "UTC");
  EXPECT_EQ(FormatTimeValue(named), "2024-01-05 10:30:00.5 +0000 UTC");
  Time unnamed = Time::FromCivil(2024, 1, 5, 0, 0, 0, 0, 3 * 3600, "");
  EXPECT_EQ(FormatTimeValue(unnamed), "2024-01-05 00:00:00 +0300 +0300");
  EXPECT_EQ(FormatRFC3339(unnamed), "2024-01-05T00:00:00+03:00");
  EXPECT_EQ(FormatDate(unnamed), "2024-01-05");  // the local date, not UTC's
  Time msk = Time::FromCivil(2024, 1, 5, 1, 0, 0, 0, 3 * 3600, "MSK");
  EXPECT_EQ(FormatTimeValue(msk), "2024-01-05 01:00:00 +0300 MSK");
  EXPECT_EQ(FormatDate(msk.InUTC()), "2024-01-04");
  Time west = Time::FromCivil(1969, 12, 31, 23, 0, 0, 1, -(5 * 3600 + 30 * 60), "");
  EXPECT_EQ(FormatRFC3339Nano(west), "1969-12-31T23:00:00.000000001-05:30");
  EXPECT_EQ(west.Local().weekday, 3);
  EXPECT_EQ(west.Local().yearDay, 365);
}

}  // namespace
}  // namespace orvinta::base
