#pragma once

// A compact text of a whole table for the readers' tests: the columns as
// name:type, then one line per row with each cell as null, a number in its
// shortest form, true/false, or a quoted text.
//
//   a:number b:string
//   1 "x"
//   null "y"

#include <fstream>
#include <sstream>
#include <string>

#include "base/number.h"
#include "base/text.h"
#include "parser/table.h"

namespace orvinta::parser::testutil {

inline std::string TableText(const Table& t) {
  std::string out;
  for (size_t c = 0; c < t.ColumnCount(); ++c) {
    if (c > 0) out += ' ';
    out += t.Columns()[c].Name;
    out += ':';
    out += TypeName(t.Columns()[c].Type);
  }
  for (size_t r = 0; r < t.RowCount(); ++r) {
    out += '\n';
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      if (c > 0) out += ' ';
      Cell cell = t.At(r, c);
      switch (cell.Kind()) {
        case CellKind::kNull:
          out += "null";
          break;
        case CellKind::kNumber:
          out += base::FormatFloatG(cell.Number());
          break;
        case CellKind::kBool:
          out += cell.Bool() ? "true" : "false";
          break;
        case CellKind::kText:
          out += base::Quote(cell.Text());
          break;
      }
    }
  }
  return out;
}

// The bytes of a file under the test data folder.
inline std::string ReadTestData(const std::string& name) {
  std::ifstream f(std::string(ORVINTA_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace orvinta::parser::testutil
