#include "fixture.h"

#include <gtest/gtest.h>

#include <cmath>

#include "jsonx/value.h"

namespace orvinta::results::testing {

parser::Table XY(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<parser::Column> cols = {{"x", Type::kNumber}};
  if (!y.empty()) cols.push_back({"y", Type::kNumber});
  parser::TableBuilder b(cols);
  for (size_t i = 0; i < x.size(); ++i) {
    std::vector<Cell> row = {std::isnan(x[i]) ? Null() : N(x[i])};
    if (!y.empty()) row.push_back(std::isnan(y[i]) ? Null() : N(y[i]));
    b.AppendRow(row);
  }
  return b.Finish();
}

transform::Filter Leaf(std::string column, std::string op, std::string_view json) {
  transform::Filter f;
  f.Column = std::move(column);
  f.Op = std::move(op);
  auto v = jsonx::Parse(std::string(json));
  EXPECT_TRUE(v.has_value()) << json;
  if (v) f.Value = *v;
  return f;
}

AnalysisItem Item(std::string op, std::vector<std::string> columns, std::string agg,
                  std::string grain) {
  AnalysisItem item;
  item.Op = std::move(op);
  item.Dataset = "sales";
  item.Columns = std::move(columns);
  item.Agg = std::move(agg);
  item.Grain = std::move(grain);
  return item;
}

Result Exec(const parser::Table& t, AnalysisItem item) {
  auto r = ExecuteItem(t, item);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : Result{};
}

}  // namespace orvinta::results::testing
