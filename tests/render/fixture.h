#pragma once

// Small tables and chart specs for the render tests.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/plan.h"

namespace orvinta::render::testing {

using parser::Cell;
using parser::Type;

inline Cell N(double v) { return Cell::Number(v); }
inline Cell T(std::string_view s) { return Cell::Text(s); }
inline Cell B(bool v) { return Cell::Bool(v); }
inline Cell Null() { return Cell::Null(); }

// A table from column declarations and rows of cells; texts are copied and
// short rows are filled with nulls.
inline parser::Table MakeTable(std::vector<parser::Column> columns,
                               std::initializer_list<std::vector<Cell>> rows) {
  parser::TableBuilder b(std::move(columns));
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

// A JSON value from its text; numbers keep their literal.
inline jsonx::Value V(std::string_view json) {
  auto v = jsonx::Parse(std::string(json));
  EXPECT_TRUE(v) << json << ": " << (v ? "" : v.error().Message());
  return v ? *v : jsonx::Value();
}

// A chart spec from the text of a JSON object, as the strict reader gives it.
inline plan::ChartSpec S(std::string_view json) {
  plan::ChartSpec spec;
  for (const jsonx::Member& m : V(json).Members()) spec[std::string(m.key)] = m.value;
  return spec;
}

// The compact JSON text of a spec, members in ascending byte order.
inline std::string J(const plan::ChartSpec& spec) {
  auto text = jsonx::Marshal(spec);
  EXPECT_TRUE(text) << (text ? "" : text.error().Message());
  return text ? *text : "";
}

// The compact JSON text of a value, object members sorted.
inline std::string J(const jsonx::Value& v) {
  jsonx::Writer w;
  w.Tree(v);
  auto text = std::move(w).Finish();
  EXPECT_TRUE(text) << (text ? "" : text.error().Message());
  return text ? *text : "";
}

// The sorted compact text of a JSON text, to compare with J.
inline std::string Canon(std::string_view json) { return J(V(json)); }

// True when b holds the very member values of a: what a step that changes
// nothing hands back.
inline bool SameSpec(const plan::ChartSpec& a, const plan::ChartSpec& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !ia->second.Same(ib->second)) return false;
  }
  return true;
}

}  // namespace orvinta::render::testing
