// The CSV reader: no input may crash or hang; the fast splitter must see the
// records of the plain reader under every delimiter, the fast reader must
// build the plain route's table (or fail with its message), and every table
// must keep the model's invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parser/csv_reader.h"
#include "parser/parser.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkInvariants(const orvinta::parser::Table& t) {
  using orvinta::parser::CellKind;
  using orvinta::parser::Type;
  for (size_t c = 0; c < t.ColumnCount(); ++c) {
    Type type = t.Columns()[c].Type;
    require(t.Data(c).Size() == t.RowCount());
    for (size_t r = 0; r < t.RowCount(); ++r) {
      orvinta::parser::Cell cell = t.At(r, c);
      switch (cell.Kind()) {
        case CellKind::kNull:
          break;
        case CellKind::kNumber:
          require(type == Type::kNumber);
          break;
        case CellKind::kBool:
          require(type == Type::kBoolean);
          break;
        case CellKind::kText:
          require(type == Type::kString || type == Type::kDate);
          if (type == Type::kDate) require(orvinta::parser::TryParseDate(cell.Text()).has_value());
          break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (char d : {',', ';', '\t'}) {
    auto plain = orvinta::parser::readCSVRecords(text, d);
    auto fast = orvinta::parser::splitCSVRecords(text, d);
    require(plain.has_value() == fast.has_value());
    if (!plain) {
      require(plain.error().Message() == fast.error().Message());
      continue;
    }
    require(plain->size() == fast->size());
    for (size_t i = 0; i < plain->size(); ++i) {
      require((*plain)[i].fields == (*fast)[i].fields && (*plain)[i].line == (*fast)[i].line);
    }
  }
  auto fast = orvinta::parser::parseCSV(std::string(text));
  auto plain = orvinta::parser::parseCSVPlain(std::string(text));
  require(fast.has_value() == plain.has_value());
  if (!fast) {
    require(fast.error().Message() == plain.error().Message());
    return 0;
  }
  require(*fast == *plain);
  checkInvariants(*fast);
  return 0;
}
