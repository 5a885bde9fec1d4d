#pragma once

// Small tables for the transform tests.

#include <initializer_list>
#include <string>
#include <vector>

#include "jsonx/value.h"
#include "parser/table.h"
#include "support/table_fixture.h"
#include "transform/transform.h"

namespace orvinta::transform::testing {

using parser::Cell;
using parser::Type;

using testsupport::B;
using testsupport::MakeTable;
using testsupport::N;
using testsupport::Null;
using testsupport::T;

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
