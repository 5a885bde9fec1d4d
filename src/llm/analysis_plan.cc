// The analysis-plan phase: the computations the model asks for, checked
// against their tables, their column roles and each other.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "llm/client.h"
#include "llm/internal/phases.h"
#include "llm/internal/prompts.h"
#include "transform/spec_json.h"

namespace orvinta::llm {

namespace internal {

namespace {

// What the checks keep of one dataset.
struct dsInfo {
  const parser::Table* Table = nullptr;
  semantics::Roles Roles;
};

// Unlabeled measures count as additive-like, so ratio_of_sums and weighted_mean accept them; a
// group_stat or period_stat sum does not, because it demands kMeasureAdditive exactly.
bool additiveLike(std::string_view role) {
  return role == semantics::kMeasureAdditive || role == semantics::kMeasureUnlabeled;
}

// The four roles that may carry a distribution; identifiers, an empty role and any other role fail
// describe and the non-sum, non-count stat aggregates.
bool measureRole(std::string_view role) {
  return role == semantics::kMeasureAdditive || role == semantics::kMeasureSnapshot ||
         role == semantics::kMeasureUnlabeled || role == semantics::kMeasureNonadditivePct;
}

// A column without a role yields an empty string, which matches no measure role, so every gate
// rejects it and the message shows an empty role.
std::string roleOf(const semantics::Roles& roles, const std::string& column) {
  auto it = roles.find(column);
  return it == roles.end() ? std::string() : it->second;
}

// Shared message for ops that summarise a distribution, e.g. "describe over "x" (role id):
// identifiers and non-measure columns do not carry a distribution — pick a measure column".
std::string distributionFault(const std::string& op, const std::string& column,
                              const std::string& role) {
  return op + " over " + base::Quote(column) + " (role " + role +
         "): identifiers and non-measure columns do not carry a distribution — pick a measure "
         "column";
}

// Prefixes the item's index so the model can find it, e.g. itemFault(2, "duplicate id ...") gives
// "analyses[2]: duplicate id ...".
std::string itemFault(size_t i, std::string_view message) {
  return "analyses[" + std::to_string(i) + "]: " + std::string(message);
}

}  // namespace

// Writes the brief header, then either the brief's JSON or the literal null when no brief is
// given, then a blank line; only marshalling can fail.
base::Expected<void> appendBriefSection(std::string& user, const AnalysisBrief* brief) {
  user += kPageAnalysisBriefHeader;
  if (brief == nullptr) {
    user += "null";
  } else {
    auto json = jsonx::Marshal(*brief);
    if (!json) return base::Unexpected(base::WithPrefix("marshal analysis brief: ", json.error()));
    user += *json;
  }
  user += "\n\n";
  return {};
}

// Declared semantics win outright: when any are present, the profile's inferred roles are not
// consulted for any column.
semantics::Roles effectiveRoles(const DatasetRef& dataset) {
  if (!dataset.Semantics.empty()) return semantics::RoleMapOf(dataset.Semantics);
  return semantics::RoleMap(dataset.Profile);
}

// Checks that the columns an op reads have roles that make its arithmetic meaningful; ops not
// named here pass, as does agg count. It runs after results::ValidateItem, which has already
// judged the item's shape against the table.
base::Expected<void> gateItemSemantics(const semantics::Roles& roles,
                                       const results::AnalysisItem& item) {
  using base::Quote;
  const std::vector<std::string>& cols = item.Columns;
  // Every column must be additive-like; the message calls index 1 the denominator and any other
  // index the numerator.
  if (item.Op == "ratio_of_sums") {
    for (size_t i = 0; i < cols.size(); ++i) {
      std::string role = roleOf(roles, cols[i]);
      if (additiveLike(role)) continue;
      std::string which = i == 1 ? "denominator" : "numerator";
      return base::Unexpected("ratio_of_sums " + which + " " + Quote(cols[i]) + " has role " +
                              role +
                              " — a pooled rate needs additive-like count columns (never "
                              "percent/snapshot/identifier); declare the role in the data "
                              "metadata (--meta) if the column is a count");
    }
    return {};
  }
  // cols[0] is the value and cols[1] the weight, both required to be additive-like; each is
  // checked only if present.
  if (item.Op == "weighted_mean") {
    if (!cols.empty()) {
      std::string role = roleOf(roles, cols[0]);
      if (!additiveLike(role)) {
        return base::Unexpected("weighted_mean value " + Quote(cols[0]) + " has role " + role +
                                " — a derived measure requires an additive-like column (never "
                                "percent/snapshot/identifier); declare the role in the data "
                                "metadata (--meta) if appropriate");
      }
    }
    if (cols.size() > 1) {
      std::string role = roleOf(roles, cols[1]);
      if (!additiveLike(role)) {
        return base::Unexpected("weighted_mean weight " + Quote(cols[1]) + " has role " + role +
                                " — a weight must be a non-negative count-like column "
                                "(percent/snapshot/identifier are not weights); declare the role "
                                "in the data metadata (--meta) if it is one");
      }
    }
    return {};
  }
  if (item.Op == "describe") {
    if (!cols.empty()) {
      std::string role = roleOf(roles, cols[0]);
      if (!measureRole(role)) return base::Unexpected(distributionFault(item.Op, cols[0], role));
    }
    return {};
  }
  // The last column is the one aggregated; count needs no measure, and with no columns there is
  // nothing to check, so both pass.
  if (item.Op == "group_stat" || item.Op == "period_stat") {
    if (item.Agg == "count" || cols.empty()) return {};
    const std::string& measure = cols.back();
    std::string role = roleOf(roles, measure);
    // Only sum demands kMeasureAdditive exactly; an unlabeled measure fails here although it
    // passes the mean-like aggregates below.
    if (item.Agg == "sum") {
      if (role != semantics::kMeasureAdditive) {
        return base::Unexpected(item.Op + " sum over " + Quote(measure) + " (role " + role +
                                "): summing is honest only over additive measures — use "
                                "agg=mean, or declare the column measure_additive in the data "
                                "metadata (--meta)");
      }
      return {};
    }
    if (!measureRole(role)) return base::Unexpected(distributionFault(item.Op, measure, role));
  }
  return {};
}

// Builds a key equal for two items that compute the same thing. Fields are joined by NUL bytes so
// one field's text cannot run into the next; pearson and spearman are symmetric, so their two
// columns are sorted first, e.g. pearson on [y, x] and on [x, y] give one key.
std::string computationKey(const AnalysisPlanItem& item) {
  std::vector<std::string> cols = item.Columns;
  if ((item.Op == "pearson" || item.Op == "spearman") && cols.size() == 2 && cols[1] < cols[0]) {
    std::swap(cols[0], cols[1]);
  }
  std::string key = item.Op;
  key += '\0';
  key += item.Dataset;
  key += '\0';
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) key += '\0';
    key += cols[i];
  }
  key += '\0';
  key += item.Agg;
  key += '\0';
  key += item.Grain;
  // Only a present filter adds a segment, so an item without a filter never matches one with a
  // filter; a filter that cannot be marshalled adds "filter?", making all such filters equal.
  if (item.Filter) {
    key += '\0';
    auto json = jsonx::Marshal(*item.Filter);
    key += json ? *json : std::string("filter?");
  }
  return key;
}

// Returns the system prompt and a user message whose text follows the dataset block; on a retry
// each earlier error becomes a "- " line followed by the fix-all request, otherwise the first-time
// ask is used.
base::Expected<std::vector<callMessage>> buildAnalysisPlanMessages(
    std::span<const DatasetRef> datasets, const AnalysisBrief* brief,
    const std::vector<std::string>& prev) {
  if (datasets.empty()) return base::Unexpected(ErrNoDatasets());
  std::string user = "\n";  // after the dataset block
  ORVINTA_RETURN_IF_ERROR(appendBriefSection(user, brief));
  if (!prev.empty()) {
    user += kPlanPrevHeader;
    for (const std::string& e : prev) {
      user += "- ";
      user += e;
      user += '\n';
    }
    user += kPlanFixAll;
  } else {
    user += kPlanAsk;
  }
  return std::vector<callMessage>{
      {.Role = "system", .Datasets = {}, .Content = analysisPlanSystemPrompt()},
      {.Role = "user", .Datasets = datasets, .Content = std::move(user)}};
}

// Decodes the plan and checks items in order, stopping at the first failure, whose text goes back
// to the model on the next attempt. Items are returned with trimmed ids and with the filter as
// ValidateItem left it.
base::Expected<AnalysisPlan> parseAnalysisPlan(std::string_view json,
                                               std::span<const DatasetRef> datasets) {
  using base::Quote;
  AnalysisPlan plan;
  ORVINTA_RETURN_IF_ERROR(jsonx::Unmarshal(json, plan));
  if (plan.Items.size() > kMaxPlanItems) {
    return base::Unexpected(std::to_string(plan.Items.size()) + " analyses planned, max is " +
                            std::to_string(kMaxPlanItems));
  }

  // Keyed by views of the DatasetRef names, which outlive the map; when two datasets share a name,
  // the later one wins.
  std::map<std::string_view, dsInfo> infos;
  for (const DatasetRef& d : datasets) {
    infos.insert_or_assign(d.Name, dsInfo{.Table = &d.Table, .Roles = effectiveRoles(d)});
  }

  std::set<std::string> ids;
  std::map<std::string, std::string> keys;  // computation key -> the first item's id
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    AnalysisPlanItem& item = plan.Items[i];
    // Later phases cite ids trimmed, so the plan keeps them trimmed: " a1"
    // and "a1" are one id.
    item.ID = std::string(base::TrimSpace(item.ID));
    if (item.ID.empty()) {
      return base::Unexpected("analyses[" + std::to_string(i) + "].id must be a non-empty string");
    }
    if (!ids.insert(item.ID).second) {
      return base::Unexpected(itemFault(i, "duplicate id " + Quote(item.ID)));
    }
    auto ds = infos.find(item.Dataset);
    if (ds == infos.end()) {
      return base::Unexpected(itemFault(i, "unknown dataset " + Quote(item.Dataset)));
    }
    if (base::TrimSpace(item.Question).empty()) {
      return base::Unexpected(itemFault(i, "question must be a non-empty string"));
    }
    // The limit counts UTF-8 runes, not bytes, so a question in a non-Latin script is measured by
    // its characters.
    if (base::RuneCount(item.Question) > kMaxQuestionRunes) {
      return base::Unexpected(
          itemFault(i, "question is over " + std::to_string(kMaxQuestionRunes) + " runes"));
    }

    // The filter is moved into the request because validation may rewrite it, and it is moved back
    // right after, before the result is looked at, so the item keeps the normalised filter.
    results::AnalysisItem request{.Op = item.Op,
                                  .Dataset = item.Dataset,
                                  .Columns = item.Columns,
                                  .Agg = item.Agg,
                                  .Grain = item.Grain,
                                  .Filter = std::move(item.Filter),
                                  .Calendar = std::nullopt};
    auto valid = results::ValidateItem(*ds->second.Table, request);
    item.Filter = std::move(request.Filter);
    if (!valid) return base::Unexpected(base::WithPrefix(itemFault(i, ""), valid.error()));
    if (auto gate = gateItemSemantics(ds->second.Roles, request); !gate) {
      return base::Unexpected(base::WithPrefix(itemFault(i, ""), gate.error()));
    }

    // Keys are recorded only for items that passed both checks, so a duplicate message always
    // names an earlier valid item with the same computation.
    auto [at, fresh] = keys.emplace(computationKey(item), item.ID);
    if (!fresh) {
      return base::Unexpected(itemFault(
          i, item.Op + " on [" + base::JoinStrings(item.Columns, " ") + "] duplicates " +
                 Quote(at->second) +
                 " — the same computation twice gives two records with identical numbers; plan "
                 "a distinct computation instead"));
    }
  }
  return plan;
}

}  // namespace internal

// Builder errors get an "llm: " prefix. The closure fills out only when parsing succeeds, and
// callJSON returns an error otherwise, so out holds a value when it is dereferenced.
base::Expected<::orvinta::llm::AnalysisPlan> Client::AnalysisPlan(
    const base::Context& ctx, std::span<const DatasetRef> datasets,
    const ::orvinta::llm::AnalysisBrief* brief, const std::vector<std::string>& prevErrors) const {
  auto messages = internal::buildAnalysisPlanMessages(datasets, brief, prevErrors);
  if (!messages) return base::Unexpected(base::WithPrefix("llm: ", messages.error()));
  std::optional<llm::AnalysisPlan> out;
  ORVINTA_RETURN_IF_ERROR(callJSON(
      ctx, std::move(*messages), [&out, &datasets](std::string_view json) -> base::Expected<void> {
        ORVINTA_ASSIGN_OR_RETURN(out, internal::parseAnalysisPlan(json, datasets));
        return {};
      }));
  return std::move(*out);
}

}  // namespace orvinta::llm
