#pragma once

// The date reader as the engine's hot loops need it: plain "YYYY-MM-DD" texts
// are read in place, anything else goes to the system's one date reader.

#include <cstdint>
#include <string_view>

namespace orvinta::transform::internal {

// A point in time in UTC.
struct Instant {
  int64_t sec = 0;
  int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The instant of a text the date reader accepts; false for any other text.
bool dateInstant(std::string_view s, Instant& out);

// The UTC calendar year and month of a text the date reader accepts.
bool dateYearMonthUTC(std::string_view s, int64_t& year, int& month);

}  // namespace orvinta::transform::internal
