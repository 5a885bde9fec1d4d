#pragma once

// Durations in the text syntax of the settings and messages: a sequence of
// decimal numbers, each with an optional fraction and a unit ("ns", "us", "µs",
// "μs", "ms", "s", "m", "h"), optionally signed: "30s", "1m30s", "900ms",
// "1.5h", "-2m". A lone "0" needs no unit.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvinta::base {

using Duration = std::chrono::nanoseconds;

// Errors: "time: invalid duration %q", "time: missing unit in duration %q",
// "time: unknown unit %q in duration %q". Values beyond the int64 nanosecond
// range are invalid.
Expected<Duration> ParseDuration(std::string_view s);

// The canonical text: "0s"; below one second in the largest fitting unit of
// ns, µs, ms with a trimmed fraction ("1.5ms", "900ms"); from one second as
// hours, minutes and seconds with the leading zero units left out ("1h0m0s",
// "1m30s", "2.5s").
std::string FormatDuration(Duration d);

// d rounded to the nearest multiple of m, halves away from zero; d itself
// when m is not positive. A result beyond the int64 nanosecond range is
// clamped to it.
Duration RoundDuration(Duration d, Duration m) noexcept;

}  // namespace orvinta::base
