#pragma once

// Package heuristics: the charts of a table chosen without the model.
//
// Given the profile of one table and, optionally, its column roles,
// BuildCutsWithRoles returns one to four chart plans: a primary chart
// (BuildWithRoles) and up to three further cuts of the same table along a
// calendar month, a second text column, a boolean column and the first text
// column. Each plan is a single-view Vega-Lite spec holding only "mark",
// "title" and "encoding" with raw column names, plus the transformation that
// aggregates the section's table for it.
//
//   ORVINTA_ASSIGN_OR_RETURN(std::vector<plan::Plan> cuts,
//                            heuristics::BuildCutsWithRoles(profile, roles));
//
// The choice reads only the profile's columns (names, types, distinct
// counts, ranges, top values) and the roles of number columns; it reads no
// rows and validates nothing: the caller validates every plan against its
// table. Titles are English whatever the report language.
//
// Pure functions: they never change their arguments, keep no state and may
// run concurrently. Every plan is built afresh; no two plans share a value.

#include <vector>

#include "base/error.h"
#include "plan/plan.h"
#include "profile/profile.h"
#include "semantics/semantics.h"

namespace orvinta::heuristics {

// The primary chart of a table. roles may be null: they are then derived
// from the profile (semantics::RoleMap). Only the roles of number columns
// are read: "measure_additive" is summed, "measure_unlabeled" averaged, any
// other role (or none) is a plain number. A chart's aggregate output never
// bears the name of its grouping column: a sum or an average that would is
// passed over for the next choice, and the rows grouped by a column named
// "count" are counted as its cells.
//
// Errors (no plan):
//   "heuristics: profile has no columns"
//   "heuristics: unsupported column type %q" (a column of none of the four
//   types, wherever it stands)
base::Expected<plan::Plan> BuildWithRoles(const profile::Profile& profile,
                                          const semantics::Roles* roles);

// The primary chart followed by the cuts that add something new: at most
// four plans in all, none repeating the grouping and aggregates of an
// earlier one, none whose aggregate output would collide with a column name.
// Fails only where BuildWithRoles fails, with its error.
base::Expected<std::vector<plan::Plan>> BuildCutsWithRoles(const profile::Profile& profile,
                                                           const semantics::Roles* roles);

}  // namespace orvinta::heuristics
