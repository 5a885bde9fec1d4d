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
#include "support/table_fixture.h"

namespace orvinta::render::testing {

using parser::Cell;
using parser::Type;

using testsupport::B;
using testsupport::MakeTable;
using testsupport::N;
using testsupport::Null;
using testsupport::T;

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
