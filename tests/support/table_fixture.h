#pragma once

// Cells and small tables written inline, for the tests of the packages that
// compute on tables.

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/table.h"

namespace orvinta::testsupport {

inline parser::Cell N(double v) { return parser::Cell::Number(v); }
inline parser::Cell T(std::string_view s) { return parser::Cell::Text(s); }
inline parser::Cell B(bool v) { return parser::Cell::Bool(v); }
inline parser::Cell Null() { return parser::Cell::Null(); }

// A table from column declarations and rows of cells; texts are copied and
// short rows are filled with nulls.
inline parser::Table MakeTable(std::vector<parser::Column> columns,
                               std::initializer_list<std::vector<parser::Cell>> rows) {
  parser::TableBuilder b(std::move(columns));
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

}  // namespace orvinta::testsupport
