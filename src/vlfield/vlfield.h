#pragma once

// Column names as chart field references.
//
// In a Vega-Lite field reference a dot or square brackets address a nested
// member; a column name is always one flat member. A column name becomes a
// field reference through Escape and a field reference taken from a chart
// spec becomes a column name again through Unescape. The work is bytewise:
// the special characters are ASCII, so multi-byte UTF-8 passes unchanged.

#include <string>
#include <string_view>

namespace orvinta::vlfield {

// True when name holds a backslash, a dot, "[", "]", a double quote or a
// single quote.
bool NeedsEscape(std::string_view name) noexcept;

// The field reference for a column name: a backslash in front of each of the
// six characters; name itself when it holds none.
std::string Escape(std::string_view name);

// The column name of a field reference: each backslash that has a byte after
// it is dropped and that byte kept as it is; a backslash at the very end is
// kept. Unescape(Escape(n)) == n for every n.
std::string Unescape(std::string_view field);

}  // namespace orvinta::vlfield
