#pragma once

// The catalog's full entries and the steps of the request frame, shared by
// the executors of the package and its tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/table.h"
#include "results/results.h"

namespace orvinta::results::internal {

// One operation of the catalog.
struct opSpec {
  Operation op;
  // The type word of each column position: "number", "date" or "category".
  std::vector<std::string_view> ColumnTypes;
  std::string Unit;  // empty when the operation has none of its own
  std::string Method;
  std::string Limit;
  std::string ColumnSig;
  std::string Params;
  std::string Description;
};

// The entry of op, or nullptr for a name outside the catalog.
const opSpec* lookupOp(std::string_view op) noexcept;

// The operation names joined with ", ", in ascending byte order.
std::string joinOps();

// Whether a column of type t fits the type word at a position.
bool checkColumnType(parser::Type t, std::string_view word) noexcept;

// The rows an item works on. With a filter, only the columns in keep are
// carried (the executors read no others), the kept rows in input order, and
// no type diagnostics.
struct Filtered {
  parser::Table table;
  int64_t removed = 0;
  std::string description;  // Describe of the filter; empty without one
};

// Normalises the filter's numbers and validates it against t ("filter: %w").
base::Expected<void> checkFilter(transform::Filter& f, const parser::Table& t);

// The filter step of an item: the table unchanged without a filter; else the
// filter checked as by ValidateItem and the matching rows.
base::Expected<Filtered> applyFilter(const parser::Table& t, std::optional<transform::Filter>& f,
                                     const std::vector<std::string>& keep);

}  // namespace orvinta::results::internal
