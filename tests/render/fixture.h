#pragma once

// Small tables and chart specs for the render tests.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/internal/page.h"
#include "support/table_fixture.h"

namespace orvinta::render::testing {

using parser::Cell;
using parser::Type;

using testsupport::B;
using testsupport::MakeTable;
using testsupport::N;
using testsupport::Null;
using testsupport::T;

// The text of a page's last script element: the page script called with
// the charts parsed from the data block before it.
inline std::string PageScriptCall() {
  return "\n" + std::string(assets::PageScript()) + "(JSON.parse(document.getElementById(\"" +
         std::string(kChartsBlockID) + "\").textContent));\n";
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

// Closes the script, opens another, leaves an attribute, breaks a
// JavaScript line, holds a NUL and an invalid byte, and opens a comment.
inline const std::string kHostile =
    std::string("</script><script>alert(1)</script>\" onmouseover=\"alert(2)\" x='y' \u2028|") +
    '\0' + std::string("|\xff <!-- &amp;");

// The text as the page must show it: NUL and the invalid byte replaced.
inline std::string shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') {
      out += "\uFFFD";
    } else {
      out += c;
    }
  }
  return base::ToValidUTF8(out);
}

// One spec-to-spec step applied to one input; want empty: handed back as it
// was given.
struct StepCase {
  std::string_view name;
  std::string_view in;
  std::string_view want;
};

using Step = std::function<plan::ChartSpec(const plan::ChartSpec&)>;

// Applies the step to each case and checks the result, that the input spec
// is unchanged, and that a changed spec shares every top-level member it did
// not change.
inline void runStep(const Step& step, std::span<const StepCase> cases) {
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const plan::ChartSpec in = S(c.in);
    const std::string before = J(in);
    const plan::ChartSpec out = step(in);
    EXPECT_EQ(J(in), before) << "the input spec changed";
    if (c.want.empty()) {
      EXPECT_TRUE(SameSpec(in, out)) << J(out);
      continue;
    }
    EXPECT_EQ(J(out), Canon(c.want));
    EXPECT_FALSE(SameSpec(in, out));
    for (const auto& [key, value] : in) {
      auto it = out.find(key);
      if (it != out.end() && J(it->second) == J(value)) {
        EXPECT_TRUE(it->second.Same(value)) << key << " was copied, not shared";
      }
    }
  }
}

// How often needle (lower case) stands in haystack, letter case folded.
inline size_t countFolded(std::string_view haystack, std::string_view needle) {
  std::string h(haystack), n(needle);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t count = 0;
  for (size_t at = h.find(n); at != std::string::npos; at = h.find(n, at + 1)) ++count;
  return count;
}

}  // namespace orvinta::render::testing
