// The text parsers and forms of the base layer: none may crash, and what one
// parses must survive a round trip through its canonical text.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/number.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkDuration(std::string_view s) {
  auto d = orvinta::base::ParseDuration(s);
  if (!d) return;
  auto again = orvinta::base::ParseDuration(orvinta::base::FormatDuration(*d));
  require(again.has_value() && *again == *d);
}

void checkTime(std::string_view s) {
  auto t = orvinta::base::ParseRFC3339(s);
  if (!t) return;
  auto again = orvinta::base::ParseRFC3339(orvinta::base::FormatRFC3339Nano(*t));
  require(again.has_value() && *again == *t && again->OffsetSeconds() == t->OffsetSeconds());
}

void checkFloat(std::string_view s) {
  using orvinta::base::FloatSyntax;
  for (FloatSyntax syntax : {FloatSyntax::kDecimal, FloatSyntax::kDecimalOrSpecial}) {
    auto v = orvinta::base::ParseFloat(s, syntax);
    if (!v || !std::isfinite(*v)) continue;  // NaN and the infinities have no JSON form
    auto again = orvinta::base::ParseFloat(orvinta::base::FormatJSONFloat(*v));
    require(again.has_value() && std::bit_cast<uint64_t>(*again) == std::bit_cast<uint64_t>(*v));
  }
}

void checkUTF8(std::string_view s) {
  size_t pos = 0;
  size_t runes = 0;
  while (pos < s.size()) {
    orvinta::base::DecodedRune d = orvinta::base::DecodeRune(s, pos);
    require(d.size >= 1 && d.size <= 4 && pos + static_cast<size_t>(d.size) <= s.size());
    pos += static_cast<size_t>(d.size);
    ++runes;
  }
  require(runes == orvinta::base::RuneCount(s));
  require(orvinta::base::ValidUTF8(orvinta::base::ToValidUTF8(s)));

  std::string quoted = orvinta::base::Quote(s);
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  require(orvinta::base::ValidUTF8(quoted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  checkDuration(s);
  checkTime(s);
  checkFloat(s);
  checkUTF8(s);
  return 0;
}
