#include "plan/plan.h"

namespace orvinta::plan {

base::Expected<void> ValidateBriefStructure(const Brief&) { return {}; }
base::Expected<void> BindBrief(const parser::Table&, const Brief&) { return {}; }
bool ValidBriefFieldPath(std::string_view) { return false; }

}  // namespace orvinta::plan
