#pragma once

// Page validation inside package plan: the causal wording finder and the
// duplicate-cut signature, for the validators and the tests.

#include <string>
#include <string_view>

#include "parser/table.h"
#include "plan/plan.h"

namespace orvinta::plan::internal {

// The causal wording of a text, or empty when it has none: the whole
// leftmost match of the English pattern, the boundary character before and
// after the word included (none at the start or end of the text), on the
// lower-cased text; else the first Russian stem of the list that occurs
// anywhere in it, "влиятельн" (influential) excepted.
std::string causalClaim(std::string_view text);

// What two charts of one page share when they show the same cut: the dataset
// name, the transform block's JSON and the projection of the channels onto
// their fields (x and y as one unordered pair, other channels by name, an
// escaped field reference read as its column of table).
std::string cutSignature(std::string_view dataset, const Plan& chart, const parser::Table& table);

}  // namespace orvinta::plan::internal
