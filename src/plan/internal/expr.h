#pragma once

// The expression language of the chart library, as chart validation judges
// the expression texts a spec may carry (label expressions): a reader of the
// language's grammar and of the checks the library makes when it compiles an
// expression into code (the names it knows, the functions and what they take).
// An expression is only read, never evaluated.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta::plan::internal {

// Brackets, calls, unary and conditional operators (and the groups of a
// regular expression) nested deeper than this are refused: no label needs
// more, and the reader's stack stays small on any input.
inline constexpr size_t kMaxExpressionDepth = 64;

// Where the expression is drawn, which decides the names it may read
// besides datum, event, item, the constants and the view's own signals
// (width, height, padding, autosize, background): a facet header's label
// may also read its group, parent.
enum class ExpressionPlace { kGuide, kHeader };

struct ExpressionFault {
  size_t at = 0;       // character (code point) of the text where the fault is, from 0
  std::string reason;  // what is wrong there, such as "the string is not closed"
};

// Nothing when the chart library compiles the text as an expression at that
// place; otherwise the first fault: a fault of the grammar before any fault
// of the names and functions. Time and stack are linear in the text and
// bounded by kMaxExpressionDepth.
//
// Where the library is more lenient than this, the expression is refused
// all the same: nesting beyond kMaxExpressionDepth; arguments the library
// drops unread (upper(x, y) reads only x); the functions that read a data
// set or a selection of the compiled chart by its name (indata and the
// selection tests), whose names a spec cannot know; the name __proto__,
// which the library takes for a signal; and regular expressions with the u
// flag, whose stricter grammar only the browser checks, when it draws.
std::optional<ExpressionFault> CheckExpression(std::string_view text, ExpressionPlace place);

}  // namespace orvinta::plan::internal
