#pragma once

// Column roles: what kinds of computation make sense on each column.
//
// A column's role is classified from its profile: its type, the words of its
// name in English and Russian, and the uniqueness of its values. A data
// contract (package meta) may override roles, and add units and weight
// flags; Resolve applies such overrides and explains every decision in the
// reasons. Nothing here fails, and everything is safe to call concurrently.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "profile/profile.h"

namespace orvinta::semantics {

// A role name. Overrides may carry any text; ValidRole tells the eight.
using Role = std::string;

inline constexpr std::string_view kIdentifier = "identifier";
inline constexpr std::string_view kTime = "time";
inline constexpr std::string_view kMeasureAdditive = "measure_additive";
inline constexpr std::string_view kMeasureNonadditivePct = "measure_nonadditive_pct";
inline constexpr std::string_view kMeasureSnapshot = "measure_snapshot";
inline constexpr std::string_view kMeasureUnlabeled = "measure_unlabeled";
inline constexpr std::string_view kCategorical = "categorical";
inline constexpr std::string_view kUnknown = "unknown";

// The eight role names in the order above.
std::span<const std::string_view> RoleNames() noexcept;

// True when role is one of the eight role names, exactly.
bool ValidRole(std::string_view role) noexcept;

// One column's role. JSON: "name", "role", then "reasons" (left out when
// empty), "unit" (left out when empty), "weight" (left out when false).
struct ColumnSemantics {
  std::string Name;
  semantics::Role Role;
  std::vector<std::string> Reasons;  // in the order they were added
  std::string Unit;                  // only from a contract override
  bool Weight = false;               // only from a contract override
  friend bool operator==(const ColumnSemantics&, const ColumnSemantics&) = default;
};
constexpr auto JSONFields(jsonx::Tag<ColumnSemantics>) {
  return jsonx::Fields(jsonx::Field("name", &ColumnSemantics::Name),
                       jsonx::Field("role", &ColumnSemantics::Role),
                       jsonx::Field("reasons", &ColumnSemantics::Reasons, jsonx::kOmitEmpty),
                       jsonx::Field("unit", &ColumnSemantics::Unit, jsonx::kOmitEmpty),
                       jsonx::Field("weight", &ColumnSemantics::Weight, jsonx::kOmitEmpty));
}

// A contract's entry for one column after resolution.
struct Override {
  semantics::Role Role;  // empty when the contract gives none
  std::string Unit;
  bool Weight = false;
  friend bool operator==(const Override&, const Override&) = default;
};

// Overrides by exact column name.
using Overrides = std::map<std::string, Override, std::less<>>;

// Roles by exact column name; a column a map lacks has the empty role.
using Roles = std::map<std::string, Role, std::less<>>;

// One ColumnSemantics per profiled column, in column order: classified from
// the profile, then overridden where overrides has an entry under the
// column's name. An override role that is not valid is not applied; the
// reasons say so, and its unit and weight still are.
std::vector<ColumnSemantics> Resolve(const profile::Profile& profile,
                                     const Overrides& overrides = {});

// Resolve without overrides.
std::vector<ColumnSemantics> Semantics(const profile::Profile& profile);

// Column name to role; a later entry of a repeated name wins.
Roles RoleMapOf(std::span<const ColumnSemantics> semantics);

// The roles of a profile without a contract: RoleMapOf(Semantics(profile)).
Roles RoleMap(const profile::Profile& profile);

// The compact JSON array of a list (jsonx::Encode writes one into a larger
// document, jsonx::Unmarshal reads one back).
base::Expected<std::string> ToJSON(const std::vector<ColumnSemantics>& list);

}  // namespace orvinta::semantics
