/*
 * Assigns each profiled column a semantic role and records the reasons for it. classify decides
 * from the parsed type first and then from whole lower-case name tokens produced by nameTokens.
 * Resolve applies per-column user overrides on top of that result. RoleMapOf folds the list into a
 * name-to-role map, and ToJSON serializes it. kRoleNames is the single list that both RoleNames
 * and ValidRole read.
 */
#include "semantics/semantics.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "semantics/internal/name_tokens.h"

namespace orvinta::semantics {

namespace {

constexpr std::array<std::string_view, 8> kRoleNames = {
    kIdentifier,       kTime,        kMeasureAdditive, kMeasureNonadditivePct, kMeasureSnapshot,
    kMeasureUnlabeled, kCategorical, kUnknown,
};

// Entries are compared to whole tokens, so they are written in lower case to match nameTokens'
// output.
constexpr std::array<std::string_view, 7> kIdentifierTokens = {
    "id", "code", "key", "sku", "pin", "номер", "number",
};
constexpr std::array<std::string_view, 8> kPercentTokens = {
    "percent", "pct", "rate", "share", "conversion", "конверсия", "доля", "процент",
};
constexpr std::array<std::string_view, 8> kSnapshotTokens = {
    "balance", "stock", "snapshot", "remaining", "debt", "queue", "остаток", "баланс",
};
constexpr std::array<std::string_view, 34> kAdditiveTokens = {
    "amount",     "total",     "sum",     "revenue",   "sales",   "qty",        "quantity",
    "volume",     "count",     "spend",   "cost",      "clicks",  "visits",     "sessions",
    "orders",     "downloads", "uploads", "views",     "points",  "population", "сумма",
    "количество", "выручка",   "объём",   "объем",     "продажи", "клики",      "визиты",
    "посещения",  "просмотры", "заказы",  "потрачено", "очки",    "население",
};

// A match is exact equality with a whole token, so "ids" or "idx" does not match "id".
template <size_t N>
bool hasToken(const std::vector<std::string>& tokens, const std::array<std::string_view, N>& list) {
  for (const std::string& t : tokens) {
    if (std::find(list.begin(), list.end(), t) != list.end()) return true;
  }
  return false;
}

bool additiveByName(const std::vector<std::string>& tokens) {
  return hasToken(tokens, kAdditiveTokens);
}

ColumnSemantics classify(const profile::ColumnProf& c) {
  ColumnSemantics s;
  s.Name = c.Name;
  // Date type wins before any name hint, so a date column named "order_id" still gets the time
  // role.
  if (c.Type == parser::Type::kDate) {
    s.Role = kTime;
    s.Reasons.emplace_back("type=date");
    return s;
  }
  const std::vector<std::string> tokens = internal::nameTokens(c.Name);
  // "№" is not a letter or digit, so nameTokens drops it; a substring search over the raw name
  // catches it instead.
  const bool idHint =
      hasToken(tokens, kIdentifierTokens) || c.Name.find("\u2116") != std::string::npos;
  if (idHint) {
    s.Role = kIdentifier;
    s.Reasons.emplace_back("name-hint: identifier-like token");
  }
  switch (c.Type) {
    case parser::Type::kString:
      if (idHint) return s;
      // Unique strings count as identifiers only past 10 distinct values: 11 rows with 11 distinct
      // values gives identifier, while 10 of 10 stays categorical.
      if (c.Card == c.Count && c.Count > 0 && c.Card > 10) {
        s.Role = kIdentifier;
        s.Reasons.emplace_back("string column, all values unique and cardinality>10");
        return s;
      }
      s.Role = kCategorical;
      s.Reasons.emplace_back("type=string");
      return s;
    case parser::Type::kBoolean:
      if (idHint) return s;
      s.Role = kCategorical;
      s.Reasons.emplace_back("type=boolean");
      return s;
    case parser::Type::kNumber:
      if (idHint) return s;
      // Hint order decides ties: "conversion_count" holds both a percent token and an additive one
      // and becomes non-additive percent.
      if (hasToken(tokens, kPercentTokens) || c.Name.find('%') != std::string::npos) {
        s.Role = kMeasureNonadditivePct;
        s.Reasons.emplace_back("name-hint: percent/rate/share-like");
      } else if (hasToken(tokens, kSnapshotTokens)) {
        s.Role = kMeasureSnapshot;
        s.Reasons.emplace_back("name-hint: balance/snapshot-like");
      } else if (additiveByName(tokens)) {
        s.Role = kMeasureAdditive;
        s.Reasons.emplace_back("name-hint: additive-like token");
      } else {
        s.Role = kMeasureUnlabeled;
        s.Reasons.emplace_back("numeric with no additive name-hint \u2014 sum is not assumed");
      }
      return s;
    // Dates already returned above, so this only silences the switch's enum coverage.
    case parser::Type::kDate:
      break;
  }
  // A type outside the four.
  s.Role = kUnknown;
  s.Reasons.emplace_back("unclassified type");
  return s;
}

}  // namespace

namespace internal {

// Traced for "OrderID": 'I' is upper after lower 'r', so "Order" is emitted; 'D' follows upper 'I'
// and joins it, giving order, id.
std::vector<std::string> nameTokens(std::string_view name) {
  std::vector<std::string> tokens;
  std::string current;
  bool havePrev = false;
  bool prevUpper = false;
  auto emit = [&] {
    if (!current.empty()) tokens.push_back(base::ToLowerText(current));
    current.clear();
  };
  base::ForEachRune(name, [&](char32_t r, size_t, int) {
    const bool upper = base::IsUpper(r);
    if (!base::IsLetter(r) && !base::IsDigit(r)) {
      emit();
    } else {
      // A letter run in all capitals stays one token, and a digit never starts a new one, so
      // "Revenue2024" stays whole.
      if (upper && havePrev && !prevUpper) emit();
      base::AppendRune(current, r);
    }
    // Separators update the state too, but any split they cause has already emptied current, so
    // the emit is harmless.
    havePrev = true;
    prevUpper = upper;
  });
  emit();
  return tokens;
}

}  // namespace internal

std::span<const std::string_view> RoleNames() noexcept { return kRoleNames; }

bool ValidRole(std::string_view role) noexcept {
  return std::find(kRoleNames.begin(), kRoleNames.end(), role) != kRoleNames.end();
}

std::vector<ColumnSemantics> Resolve(const profile::Profile& profile, const Overrides& overrides) {
  std::vector<ColumnSemantics> out;
  out.reserve(profile.Columns.size());
  for (const profile::ColumnProf& c : profile.Columns) {
    ColumnSemantics s = classify(c);
    // An override is applied after classification, so a missing role or an unknown one keeps the
    // computed role and only adds a reason.
    if (auto it = overrides.find(c.Name); it != overrides.end()) {
      const Override& o = it->second;
      if (o.Role.empty()) {
        s.Reasons.emplace_back("user metadata (unit/weight)");
      } else if (ValidRole(o.Role)) {
        s.Role = o.Role;
        s.Reasons.emplace_back("user metadata role override");
      } else {
        s.Reasons.emplace_back("user metadata role rejected: unknown role");
      }
      if (!o.Unit.empty()) s.Unit = o.Unit;
      // An override can set the weight flag but never clear one.
      if (o.Weight) s.Weight = true;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ColumnSemantics> Semantics(const profile::Profile& profile) { return Resolve(profile); }

Roles RoleMapOf(std::span<const ColumnSemantics> semantics) {
  Roles roles;
  // With duplicate column names, the later column's role replaces the earlier one.
  for (const ColumnSemantics& s : semantics) roles.insert_or_assign(s.Name, s.Role);
  return roles;
}

Roles RoleMap(const profile::Profile& profile) { return RoleMapOf(Semantics(profile)); }

base::Expected<std::string> ToJSON(const std::vector<ColumnSemantics>& list) {
  return jsonx::Marshal(list);
}

}  // namespace orvinta::semantics
