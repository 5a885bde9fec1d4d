#include "fixture.h"

#include <stdexcept>

#include "transform/kernels.h"

namespace orvinta::transform::testing {

jsonx::Value V(std::string_view json) {
  auto v = jsonx::Parse(std::string(json));
  if (!v) throw std::runtime_error(v.error().Message());
  return *v;
}

Filter Leaf(std::string column, std::string op, std::string_view json) {
  Filter f;
  f.Column = std::move(column);
  f.Op = std::move(op);
  f.Value = V(json);
  return f;
}

Filter AllOf(std::vector<Filter> kids) {
  Filter f;
  f.All = std::move(kids);
  return f;
}

Filter AnyOf(std::vector<Filter> kids) {
  Filter f;
  f.Any = std::move(kids);
  return f;
}

Filter NotOf(Filter kid) {
  Filter f;
  f.Not = std::make_unique<Filter>(std::move(kid));
  return f;
}

std::vector<std::vector<std::string>> Texts(const parser::Table& t) {
  std::vector<std::vector<std::string>> out;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    std::vector<std::string> row;
    for (size_t c = 0; c < t.ColumnCount(); ++c) row.push_back(FormatValue(t.At(r, c)));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace orvinta::transform::testing
