#include "transform/internal/dates.h"

#include "transform/transform.h"

#include "base/time.h"
#include "parser/parser.h"

namespace orvinta::transform::internal {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

inline bool digits(std::string_view s, size_t pos, size_t n, int& v) {
  int x = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    x = x * 10 + static_cast<int>(d);
  }
  v = x;
  return true;
}

// The plain-date rule of the date reader: four-digit year, month 01-12, a
// day that exists in that month.
inline bool plainDate(std::string_view s, int& y, int& m, int& d) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return false;
  return m >= 1 && m <= 12 && d >= 1 && (d <= 28 || d <= base::DaysInMonth(y, m));
}

}  // namespace

bool dateInstant(std::string_view s, Instant& out) {
  int y, m, d;
  if (plainDate(s, y, m, d)) {
    out = Instant{base::DaysFromCivil(y, m, d) * kSecondsPerDay, 0};
    return true;
  }
  std::optional<base::Time> t = parser::TryParseDate(s);
  if (!t) return false;
  out = Instant{t->UnixSeconds(), t->Nanos()};
  return true;
}

bool dateYearMonthUTC(std::string_view s, int64_t& year, int& month) {
  int y, m, d;
  if (plainDate(s, y, m, d)) {
    year = y;
    month = m;
    return true;
  }
  std::optional<base::Time> t = parser::TryParseDate(s);
  if (!t) return false;
  base::CivilDate c = base::CivilFromDays(t->UTCDays());
  year = c.year;
  month = c.month;
  return true;
}

}  // namespace orvinta::transform::internal

namespace orvinta::transform {

bool DateInstant(std::string_view text, int64_t& seconds, int32_t& nanos) {
  internal::Instant at;
  if (!internal::dateInstant(text, at)) return false;
  seconds = at.sec;
  nanos = at.nanos;
  return true;
}

}  // namespace orvinta::transform
