#pragma once

// Small tables and requests for the results tests.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "parser/table.h"
#include "results/results.h"
#include "support/table_fixture.h"
#include "transform/transform.h"

namespace orvinta::results::testing {

using parser::Cell;
using parser::Type;

using testsupport::B;
using testsupport::MakeTable;
using testsupport::N;
using testsupport::Null;
using testsupport::T;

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
