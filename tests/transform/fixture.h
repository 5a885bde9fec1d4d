#pragma once

// Small tables for the transform tests.

#include <initializer_list>
#include <string>
#include <vector>

#include "jsonx/value.h"
#include "parser/table.h"
#include "transform/transform.h"

namespace orvinta::transform::testing {

using parser::Cell;
using parser::Type;

inline Cell N(double v) { return Cell::Number(v); }
inline Cell T(std::string_view s) { return Cell::Text(s); }
inline Cell B(bool v) { return Cell::Bool(v); }
inline Cell Null() { return Cell::Null(); }

// A table from column declarations and rows of cells; texts are copied.
inline parser::Table MakeTable(std::vector<parser::Column> columns,
                               std::initializer_list<std::vector<Cell>> rows) {
  parser::TableBuilder b(std::move(columns));
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

// A JSON value from its text; numbers keep their literal, as the strict
// reader gives them.
jsonx::Value V(std::string_view json);

// Filter nodes.
Filter Leaf(std::string column, std::string op, std::string_view json = "null");
Filter AllOf(std::vector<Filter> kids);
Filter AnyOf(std::vector<Filter> kids);
Filter NotOf(Filter kid);

// The cells of a table, row by row, in their default texts (null as "null").
std::vector<std::vector<std::string>> Texts(const parser::Table& t);

}  // namespace orvinta::transform::testing
