// The data contract on a run's dataset references.

#include "base/text.h"
#include "base/utf8.h"
#include "meta/meta.h"
#include "report/errors.h"
#include "report/internal/pages.h"

namespace orvinta::report {

namespace {

bool isMeasureRole(std::string_view role) {
  return role == semantics::kMeasureAdditive || role == semantics::kMeasureNonadditivePct ||
         role == semantics::kMeasureSnapshot || role == semantics::kMeasureUnlabeled;
}

}  // namespace

base::Expected<void> checkRoleTypes(std::string_view dataset,
                                    std::span<const parser::Column> columns,
                                    const semantics::Overrides& overrides) {
  for (const parser::Column& c : columns) {
    auto it = overrides.find(c.Name);
    if (it == overrides.end()) continue;
    const semantics::Override& o = it->second;
    std::string_view type = parser::TypeName(c.Type);
    if (o.Role == semantics::kTime && c.Type != parser::Type::kDate) {
      return base::Unexpected("dataset " + base::Quote(dataset) + " column " + base::Quote(c.Name) +
                              " has role " + base::Quote(o.Role) + " but the column type is " +
                              std::string(type) + " (not a date) \u2014 fix the metadata file");
    }
    if ((isMeasureRole(o.Role) || o.Weight) && c.Type != parser::Type::kNumber) {
      std::string what = o.Role.empty() ? "weight" : o.Role;
      return base::Unexpected("dataset " + base::Quote(dataset) + " column " + base::Quote(c.Name) +
                              " has " + what + " semantics but the column type is " +
                              std::string(type) +
                              " (a measure must be numeric) \u2014 fix the metadata file");
    }
  }
  return {};
}

base::Expected<void> applyContract(std::string_view metaFile, std::string_view metaData,
                                   std::span<llm::DatasetRef> refs, contractFacts& facts) {
  std::optional<meta::File> contract;
  if (!metaFile.empty()) {
    auto f = meta::Load(std::string(metaFile));
    if (!f) return base::Unexpected(FailCause(kExitInput, f.error(), f.error().Message()));
    contract = std::move(*f);
  } else if (!metaData.empty()) {
    auto f = meta::Decode(metaData);
    if (!f) {
      return base::Unexpected(FailCause(kExitInput, f.error(), "meta: " + f.error().Message()));
    }
    contract = std::move(*f);
  } else {
    return {};
  }

  std::vector<std::string> names;
  names.reserve(refs.size());
  for (const llm::DatasetRef& r : refs) names.push_back(r.Name);
  if (auto ok = contract->ValidateDatasets(names); !ok) {
    return base::Unexpected(FailCause(kExitInput, ok.error(), ok.error().Message()));
  }
  for (llm::DatasetRef& r : refs) {
    auto ds = contract->Resolve(r.Name, r.Table.Columns());
    if (!ds) return base::Unexpected(FailCause(kExitInput, ds.error(), ds.error().Message()));
    if (auto ok = checkRoleTypes(r.Name, r.Table.Columns(), ds->Overrides); !ok) {
      return base::Unexpected(FailCause(kExitInput, ok.error(), "meta: " + ok.error().Message()));
    }
    r.Semantics = semantics::Resolve(r.Profile, ds->Overrides);
    r.ObservationUnit = ds->ObservationUnit;
    r.Grain = ds->Grain;
  }
  if (contract->Calendar) {
    facts.calendar =
        results::Calendar{contract->Calendar->WeekStart, contract->Calendar->FiscalYearStart};
  }
  std::string_view goal = base::TrimSpace(contract->AnalysisGoal);
  if (!goal.empty()) facts.analysisGoal = std::string(goal);
  return {};
}

}  // namespace orvinta::report
