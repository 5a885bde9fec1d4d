// The Markdown reader: no input may crash or hang, and every table must have
// one cell per column in every row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parser/md_reader.h"
#include "parser/parser.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto t = orvinta::parser::parseMD(text);
  if (!t) {
    require(t.error().Message().starts_with("parser: md: "));
    return 0;
  }
  require(t->ColumnCount() > 0);
  for (size_t c = 0; c < t->ColumnCount(); ++c) {
    require(t->Data(c).Size() == t->RowCount());
    for (size_t r = 0; r < t->RowCount(); ++r) {
      orvinta::parser::Cell cell = t->At(r, c);
      if (cell.IsText()) require(!cell.Text().empty());
    }
  }
  return 0;
}
