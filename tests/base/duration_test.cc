#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvinta::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, Parse) {
  struct Case {
    const char* in;
    bool ok;
    Duration want;
  } cases[] = {
      {"30s", true, seconds(30)},
      {"1m30s", true, seconds(90)},
      {"900ms", true, milliseconds(900)},
      {"1h", true, hours(1)},
      {"1.5h", true, minutes(90)},
      {"-2m", true, -minutes(2)},
      {"+2m", true, minutes(2)},
      {"0", true, Duration(0)},
      {"1.s", true, seconds(1)},
      {".5s", true, milliseconds(500)},
      {"2us", true, microseconds(2)},
      {"2\u00b5s", true, microseconds(2)},
      {"2\u03bcs", true, microseconds(2)},
      {"1h2m3s4ms5us6ns", true,
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"9223372036854775807ns", true, nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", true, nanoseconds(INT64_MIN)},
      {"9223372036854775808ns", false, {}},
      {"3000000h", false, {}},
      {"", false, {}},
      {"1", false, {}},
      {"s", false, {}},
      {".s", false, {}},
      {"1x", false, {}},
      {"1 s", false, {}},
      {"-", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Duration, ParseMessages) {
  EXPECT_EQ(ParseDuration("abc").error().Message(), "time: invalid duration \"abc\"");
  EXPECT_EQ(ParseDuration("10").error().Message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("10d").error().Message(), "time: unknown unit \"d\" in duration \"10d\"");
}

TEST(Duration, Format) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(900), "900ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(2500), "2.5s"},
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(26) + seconds(1), "26h0m1s"},
      {-seconds(90), "-1m30s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    EXPECT_EQ(*ParseDuration(FormatDuration(c.in)), c.in) << c.want;
  }
}

TEST(Duration, Round) {
  using namespace std::chrono_literals;
  struct Case {
    Duration d, m, want;
  };
  const Case cases[] = {
      {1499ms, 1s, 1s},
      {1500ms, 1s, 2s},
      {-1500ms, 1s, -2s},
      {-1499ms, 1s, -1s},
      {15ms, 10ms, 20ms},
      {14999us, 10ms, 10ms},
      {1234567ns, 1ms, 1ms},
      {1500us, 1ms, 2ms},
      {7s, 0s, 7s},
      {7s, -1s, 7s},
      {Duration(INT64_MAX), 1s, Duration(INT64_MAX)},
      {Duration(INT64_MIN), 1s, Duration(INT64_MIN)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundDuration(c.d, c.m), c.want) << c.d.count() << " by " << c.m.count();
  }
}

}  // namespace
}  // namespace orvinta::base
