#include "plan/internal/grounding.h"

namespace orvinta::plan {

bool HasCheckableNumbers(std::string_view) { return false; }
Unbacked UnbackedNumbersIn(std::string_view, std::span<const results::Result>) { return {}; }

namespace internal {

std::vector<numAlt> numToken::interpretations() const {
  std::vector<numAlt> out{{val, dec}};
  out.insert(out.end(), alts.begin(), alts.end());
  return out;
}
std::string formatNum(double) { return {}; }
std::string stripDates(std::string_view text) { return std::string(text); }
numberSpansResult numberSpans(std::string_view) { return {}; }
std::vector<numToken> extractNumbers(std::string_view) { return {}; }
bool yearLabel(const numSpan&) { return false; }
bool roundingEquivalent(int, double, double) { return false; }
bool numbersEquivalent(int, double, double) { return false; }
bool equivalent(const numToken&, double) { return false; }
bool tokBacked(const numToken&, std::span<const double>) { return false; }
std::vector<double> resultNumbers(const results::Result&) { return {}; }
Unbacked unbackedAgainst(std::string_view, std::span<const double>) { return {}; }
Unbacked unbackedNumbers(std::string_view, const results::Result&) { return {}; }
Unbacked unbackedNumbersIn(std::string_view, std::span<const results::Result>) { return {}; }
std::string allowedNumbers(const results::Result&) { return {}; }
std::string signHint(std::string_view, const results::Result&) { return {}; }
claimField resolveClaimField(std::string_view, const results::Result&) { return {}; }
std::string claimFieldNames(const results::Result&) { return {}; }
bool claimEquivalent(double, double) { return false; }
std::string checkClaim(const Claim*, const results::Result&) { return {}; }

}  // namespace internal
}  // namespace orvinta::plan
