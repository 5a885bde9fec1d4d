// Expression texts as chart validation reads a label expression: the reader
// may not crash, hang, overflow its stack or leak on any bytes; a verdict
// repeats exactly; a fault lies inside the text; an expression that passes
// still passes in brackets (unless that passes the nesting limit), in a
// facet header (which reads more names), and stops passing with an
// operator left open after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "plan/internal/expr.h"

namespace {

namespace internal = orvinta::plan::internal;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto guide = internal::CheckExpression(text, internal::ExpressionPlace::kGuide);
  const auto again = internal::CheckExpression(text, internal::ExpressionPlace::kGuide);
  require(guide.has_value() == again.has_value());
  if (guide) {
    require(guide->at == again->at && guide->reason == again->reason);
    require(guide->at <= orvinta::base::RuneCount(text));
    require(!guide->reason.empty());
    return 0;
  }
  require(!internal::CheckExpression(text, internal::ExpressionPlace::kHeader));
  const std::string bracketed = "(" + std::string(text) + ")";
  if (auto fault = internal::CheckExpression(bracketed, internal::ExpressionPlace::kGuide)) {
    require(fault->reason.find("nests deeper than") != std::string::npos);
  }
  require(internal::CheckExpression(std::string(text) + " +", internal::ExpressionPlace::kGuide)
              .has_value());
  return 0;
}
