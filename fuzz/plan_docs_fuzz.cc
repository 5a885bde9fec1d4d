// The plan readers, brief validation and number grounding on arbitrary
// bytes: none may crash or hang; what the readers accept must survive
// writing and reading again unchanged; the number finder's spans must lie
// inside the text they were found in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/internal/grounding.h"
#include "plan/plan.h"
#include "results/results.h"

namespace {

namespace plan = orvinta::plan;
namespace internal = orvinta::plan::internal;

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
std::string marshal(const T& v) {
  auto text = orvinta::jsonx::Marshal(v);
  require(text.has_value());
  return *text;
}

// A validator's error is always a violation list.
void requireViolations(const orvinta::base::Expected<void>& r) {
  if (!r) require(plan::AsValidationErrors(r.error()).has_value());
}

const orvinta::parser::Table& table() {
  static const orvinta::parser::Table t = [] {
    using orvinta::parser::Type;
    std::vector<orvinta::parser::Column> cols = {
        {"load", Type::kNumber}, {"p95", Type::kNumber}, {"team", Type::kString}};
    std::vector<orvinta::parser::ColumnPtr> data;
    for (const auto& c : cols) data.push_back(orvinta::parser::ColumnBuilder(c.Type).Finish());
    return *orvinta::parser::Table::Make(std::move(cols), std::move(data));
  }();
  return t;
}

void checkBrief(std::string_view input) {
  (void)plan::DetectBrief(input);
  auto brief = plan::ParseBrief(input);
  if (!brief) return;
  std::string text = marshal(*brief);
  auto again = plan::ParseBrief(text);
  require(again.has_value() && marshal(*again) == text);
  requireViolations(plan::ValidateBriefStructure(*brief));
  requireViolations(plan::BindBrief(table(), *brief));
}

void checkPage(std::string_view input) {
  auto page = plan::ParsePage(input);
  if (!page) return;
  std::string text = marshal(*page);
  auto again = plan::ParsePage(text);
  require(again.has_value() && marshal(*again) == text);
}

void checkGrounding(std::string_view input) {
  internal::numberSpansResult found = internal::numberSpans(input);
  bool checkable = false;
  size_t prevEnd = 0;
  for (const internal::numSpan& s : found.spans) {
    require(s.start < s.end && s.end <= found.chars.size() && s.start >= prevEnd);
    require(s.raw.size() == s.end - s.start);
    for (size_t i = 0; i < s.raw.size(); ++i) {
      require(found.chars[s.start + i] == static_cast<unsigned char>(s.raw[i]));
    }
    require(s.tok.alts.size() <= 1);
    prevEnd = s.end;
    if (!internal::yearLabel(s)) checkable = true;
  }
  require(plan::HasCheckableNumbers(input) == checkable);

  orvinta::results::Result r;
  r.ID = "r";
  r.Op = "group_stat";
  r.Available = true;
  r.Value = -12.5;
  r.NTotal = 1234567;
  r.Groups = {{"A", 7, 0, 0.45, 0.3}};
  plan::Unbacked u = internal::unbackedNumbers(input, r);
  require(u.Shown.size() <= static_cast<size_t>(plan::kMaxShownNumbers));
  require(u.More == 0 || u.Shown.size() == static_cast<size_t>(plan::kMaxShownNumbers));
  (void)internal::signHint(input, r);
  (void)plan::ValidBriefFieldPath(input);
  plan::Claim claim{std::string(input), "eq", 1.5, ""};
  (void)internal::checkClaim(&claim, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  checkBrief(s);
  checkPage(s);
  checkGrounding(s);
  return 0;
}
