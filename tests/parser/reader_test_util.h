#pragma once

// A compact text of a whole table for the readers' tests: the columns as
// name:type, then one line per row with each cell as null, a number in its
// shortest form, true/false, or a quoted text.
//
//   a:number b:string
//   1 "x"
//   null "y"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// One reader case: the input and either the table's text or, when err, the
// whole error message.
struct ReaderCase {
  const char* name;
  std::string input;
  std::string want;
  bool err = false;
};

// Runs read (input -> Expected<Table>) over the cases.
template <class Read>
void RunReaderCases(Read read, const std::vector<ReaderCase>& cases) {
  for (const ReaderCase& c : cases) {
    auto t = read(c.input);
    if (c.err) {
      ASSERT_FALSE(t) << c.name << ": got\n" << TableText(*t);
      EXPECT_EQ(t.error().Message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
      EXPECT_EQ(TableText(*t), c.want) << c.name;
    }
  }
}

}  // namespace orvinta::parser::testutil
