#include "fixture.h"

#include "transform/kernels.h"

namespace orvinta::transform::testing {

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
