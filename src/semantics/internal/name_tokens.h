#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvinta::semantics::internal {

// The lower-case word tokens of a column name: runs of letters and decimal
// digits, split before an upper-case letter that follows a character that is
// not upper-case (OrderID gives order, id; Revenue2024 gives revenue2024).
// Invalid UTF-8 bytes read as U+FFFD and separate tokens.
std::vector<std::string> nameTokens(std::string_view name);

}  // namespace orvinta::semantics::internal
