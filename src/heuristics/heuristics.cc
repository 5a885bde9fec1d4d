#include "heuristics/heuristics.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "heuristics/internal/builders.h"

namespace orvinta::heuristics {

namespace {

using profile::ColumnProf;

// At most this many plans per table, the primary included.
constexpr size_t kMaxPlans = 4;
constexpr std::string_view kCutGrain = "month";

std::string_view roleOf(const semantics::Roles& roles, std::string_view column) {
  auto it = roles.find(column);
  return it == roles.end() ? std::string_view() : std::string_view(it->second);
}

// The columns a walk picks, in column order.
struct picks {
  const ColumnProf* d = nullptr;     // first date
  const ColumnProf* c = nullptr;     // first text or boolean
  const ColumnProf* b = nullptr;     // first boolean
  const ColumnProf* s1 = nullptr;    // first text
  const ColumnProf* s2 = nullptr;    // second text
  std::vector<const ColumnProf*> n;  // numbers
  std::vector<const ColumnProf*> a;  // additive measures
  std::vector<const ColumnProf*> u;  // unlabeled measures
};

base::Expected<picks> walk(const profile::Profile& profile, const semantics::Roles& roles) {
  picks p;
  for (const ColumnProf& col : profile.Columns) {
    switch (col.Type) {
      case parser::Type::kDate:
        if (p.d == nullptr) p.d = &col;
        break;
      case parser::Type::kString:
        if (p.c == nullptr) p.c = &col;
        if (p.s1 == nullptr) {
          p.s1 = &col;
        } else if (p.s2 == nullptr) {
          p.s2 = &col;
        }
        break;
      case parser::Type::kBoolean:
        if (p.c == nullptr) p.c = &col;
        if (p.b == nullptr) p.b = &col;
        break;
      case parser::Type::kNumber: {
        p.n.push_back(&col);
        std::string_view role = roleOf(roles, col.Name);
        if (role == semantics::kMeasureAdditive) p.a.push_back(&col);
        if (role == semantics::kMeasureUnlabeled) p.u.push_back(&col);
        break;
      }
      default:
        return base::Unexpected("heuristics: unsupported column type " +
                                base::Quote(std::to_string(static_cast<int>(col.Type))));
    }
  }
  return p;
}

base::Expected<void> checkColumns(const profile::Profile& profile) {
  if (profile.Columns.empty()) return base::Unexpected("heuristics: profile has no columns");
  return {};
}

// The roles given, or those of the profile; derived lives as long as the
// returned reference is used.
const semantics::Roles& rolesOf(const profile::Profile& profile, const semantics::Roles* roles,
                                std::optional<semantics::Roles>& derived) {
  if (roles != nullptr) return *roles;
  derived = semantics::RoleMap(profile);
  return *derived;
}

// Whether the output column of agg grouped by k would bear k's name. A sum
// or an average cannot be renamed, so its rule is passed over for the next
// that applies; a row count is then counted by rowCount.
bool collides(const transform::Agg& agg, const ColumnProf& k) { return agg.Name() == k.Name; }

plan::Plan primary(const picks& p) {
  if (p.d != nullptr) {
    const std::string& d = p.d->Name;
    if (!p.a.empty() && !collides(sumAgg(p.a[0]->Name), *p.d)) {
      return lineByDate(d, sumAgg(p.a[0]->Name),
                        fitTitle({{"Sum of "}, named(p.a[0]->Name), {" by "}, named(d)}));
    }
    if (!p.u.empty() && !collides(avgAgg(p.u[0]->Name), *p.d)) {
      return lineByDate(d, avgAgg(p.u[0]->Name),
                        fitTitle({{"Average of "}, named(p.u[0]->Name), {" by "}, named(d)}));
    }
    return lineByDate(d, rowCount(d), fitTitle({{"Count by "}, named(d)}));
  }
  if (p.n.size() >= 2 && p.c == nullptr) return scatter(p.n[0]->Name, p.n[1]->Name);
  if (p.c != nullptr && !p.a.empty() && !collides(sumAgg(p.a[0]->Name), *p.c)) {
    return catNumber(*p.c, *p.a[0]);
  }
  if (p.c != nullptr && !p.u.empty() && !collides(avgAgg(p.u[0]->Name), *p.c)) {
    return catAverage(*p.c, *p.u[0]);
  }
  if (p.n.size() == 1) return valueFrequencies(*p.n[0]);
  return topnBarCount(*p.c, rowCount(p.c->Name));
}

// The candidate of one cut step for the text column s: the sum of the first
// additive measure, else the average of the first unlabeled one, else
// count(s).
template <class Count>
plan::Plan textCut(const picks& p, const ColumnProf& s, Count count) {
  if (!p.a.empty()) return catNumber(s, *p.a[0]);
  if (!p.u.empty()) return catAverage(s, *p.u[0]);
  return count(s);
}

}  // namespace

base::Expected<plan::Plan> BuildWithRoles(const profile::Profile& profile,
                                          const semantics::Roles* roles) {
  ORVINTA_RETURN_IF_ERROR(checkColumns(profile));
  std::optional<semantics::Roles> derived;
  ORVINTA_ASSIGN_OR_RETURN(picks p, walk(profile, rolesOf(profile, roles, derived)));
  return primary(p);
}

base::Expected<std::vector<plan::Plan>> BuildCutsWithRoles(const profile::Profile& profile,
                                                           const semantics::Roles* roles) {
  ORVINTA_ASSIGN_OR_RETURN(plan::Plan first, BuildWithRoles(profile, roles));
  std::vector<plan::Plan> plans;
  std::set<std::string, std::less<>> seen{groupBySig(first)};
  plans.push_back(std::move(first));
  std::set<std::string, std::less<>> names;
  for (const ColumnProf& col : profile.Columns) names.insert(col.Name);

  std::optional<semantics::Roles> derived;
  ORVINTA_ASSIGN_OR_RETURN(picks p, walk(profile, rolesOf(profile, roles, derived)));

  auto add = [&](plan::Plan candidate) {
    std::string sig = groupBySig(candidate);
    if (seen.contains(sig)) return;
    if (plans.size() >= kMaxPlans) return;
    for (const transform::Agg& agg : candidate.Transform.Aggs) {
      if (names.contains(agg.Name())) return;
    }
    seen.insert(std::move(sig));
    plans.push_back(std::move(candidate));
  };

  if (p.d != nullptr) {
    const std::string& d = p.d->Name;
    if (!p.a.empty()) {
      add(periodCut(d, p.a[0]->Name, "sum", kCutGrain));
    } else if (!p.u.empty()) {
      add(periodCut(d, p.u[0]->Name, "avg", kCutGrain));
    } else {
      add(periodCut(d, {}, "count", kCutGrain));
    }
  }
  if (p.s2 != nullptr) {
    add(textCut(p, *p.s2, [](const ColumnProf& s) { return barCount(s.Name); }));
  }
  if (p.b != nullptr) add(barCount(p.b->Name));
  if (p.s1 != nullptr) {
    add(textCut(p, *p.s1, [](const ColumnProf& s) { return topnBarCount(s); }));
  }
  return plans;
}

}  // namespace orvinta::heuristics
