#include "mcpserver/http_util.h"

#include <array>

#include "base/time.h"

namespace orvinta::mcpserver {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// A cursor over a date text; each step consumes exactly what it matches.
struct Scan {
  std::string_view s;
  bool ok = true;

  bool lit(std::string_view l) {
    if (!ok || s.substr(0, l.size()) != l) return ok = false;
    s.remove_prefix(l.size());
    return true;
  }
  int digits(size_t n, bool leadingBlank = false) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[i];
      if (leadingBlank && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <size_t N>
  int word(const std::array<std::string_view, N>& words) {
    for (size_t i = 0; i < N; ++i) {
      if (s.substr(0, words[i].size()) == words[i]) {
        s.remove_prefix(words[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
};

std::optional<int64_t> civil(int year, int month, int day, int h, int m, int sec) {
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month) || h > 23 ||
      m > 59 || sec > 60) {
    return std::nullopt;
  }
  return base::DaysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + sec;
}

}  // namespace

void plainError(HTTPResponse& res, int status, std::string_view body) {
  res.status = status;
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setContent(std::string(body), "text/plain; charset=utf-8");
}

std::string formatHTTPDate(int64_t unixSeconds) {
  base::Civil c = base::Time::FromUnix(unixSeconds, 0).Local();
  std::string out;
  out.reserve(29);
  out += kDays[static_cast<size_t>(c.weekday)];
  out += ", ";
  append2(out, c.day);
  out += ' ';
  out += kMonths[static_cast<size_t>(c.month - 1)];
  out += ' ';
  out += std::to_string(c.year);
  out += ' ';
  append2(out, c.hour);
  out += ':';
  append2(out, c.minute);
  out += ':';
  append2(out, c.second);
  out += " GMT";
  return out;
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    Scan p{s};
    p.word(kDays);
    p.lit(", ");
    int day = p.digits(2);
    p.lit(" ");
    int month = p.word(kMonths) + 1;
    p.lit(" ");
    int year = p.digits(4);
    p.lit(" ");
    int h = p.digits(2);
    p.lit(":");
    int m = p.digits(2);
    p.lit(":");
    int sec = p.digits(2);
    p.lit(" GMT");
    if (p.ok && p.s.empty()) return civil(year, month, day, h, m, sec);
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    Scan p{s};
    p.word(kLongDays);
    p.lit(", ");
    int day = p.digits(2);
    p.lit("-");
    int month = p.word(kMonths) + 1;
    p.lit("-");
    int yy = p.digits(2);
    p.lit(" ");
    int h = p.digits(2);
    p.lit(":");
    int m = p.digits(2);
    p.lit(":");
    int sec = p.digits(2);
    p.lit(" GMT");
    if (p.ok && p.s.empty()) return civil(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, h, m, sec);
  }
  {  // Sun Nov  6 08:49:37 1994
    Scan p{s};
    p.word(kDays);
    p.lit(" ");
    int month = p.word(kMonths) + 1;
    p.lit(" ");
    int day = p.digits(2, true);
    p.lit(" ");
    int h = p.digits(2);
    p.lit(":");
    int m = p.digits(2);
    p.lit(":");
    int sec = p.digits(2);
    p.lit(" ");
    int year = p.digits(4);
    if (p.ok && p.s.empty()) return civil(year, month, day, h, m, sec);
  }
  return std::nullopt;
}

}  // namespace orvinta::mcpserver
