#pragma once

// Small tables and requests for the results tests.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "parser/table.h"
#include "results/results.h"
#include "transform/transform.h"

namespace orvinta::results::testing {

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

// A table of one or two number columns "x" and "y" from lists of values;
// NaN stands for a null cell.
parser::Table XY(const std::vector<double>& x, const std::vector<double>& y = {});

// A filter leaf whose value is given as JSON text.
transform::Filter Leaf(std::string column, std::string op, std::string_view json);

AnalysisItem Item(std::string op, std::vector<std::string> columns, std::string agg = "",
                  std::string grain = "");

// ExecuteItem that must succeed; a failure fails the test and returns an
// empty result.
Result Exec(const parser::Table& t, AnalysisItem item);

}  // namespace orvinta::results::testing
