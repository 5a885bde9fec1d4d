// The verdicts of chart validation on expressions, for the reference test
// that holds them against the chart library's own (expr_reference.mjs):
//
//   orvinta_expr_verdicts libraries <folder>
//                                  writes the chart libraries every page embeds there
//                                  (vega.min.js, vega-lite.min.js)
//   orvinta_expr_verdicts rows     the table the charts are judged over, as JSON rows
//   orvinta_expr_verdicts expr     one JSON object {"place", "text"} per line in,
//                                  one verdict per line out
//   orvinta_expr_verdicts chart    one chart spec (JSON, without data) per line in,
//                                  one verdict per line out
//
// A verdict is "ok", or "refused" and the reason after a tab.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "assets/assets.h"
#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/internal/expr.h"
#include "plan/plan.h"

namespace {

namespace plan = orvinta::plan;
namespace jsonx = orvinta::jsonx;
using orvinta::parser::Cell;
using orvinta::parser::Type;

// region, sales, month: three rows.
orvinta::parser::Table table() {
  orvinta::parser::TableBuilder b(
      {{"region", Type::kString}, {"sales", Type::kNumber}, {"month", Type::kDate}});
  const char* regions[] = {"North", "South", "East"};
  const char* months[] = {"2024-01-01", "2024-02-01", "2024-03-01"};
  for (int i = 0; i < 3; ++i) {
    const Cell row[] = {Cell::Text(regions[i]), Cell::Number(10 * (i + 1)), Cell::Text(months[i])};
    b.AppendRow(row);
  }
  return b.Finish();
}

std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return s;
}

int libraries(const std::string& dir) {
  for (const auto& [name, bytes] :
       {std::pair{"vega.min.js", orvinta::assets::VegaLibrary()},
        std::pair{"vega-lite.min.js", orvinta::assets::VegaLiteLibrary()}}) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return 1;
  }
  return 0;
}

int rows() {
  const orvinta::parser::Table t = table();
  jsonx::Writer w;
  w.BeginArray();
  for (size_t r = 0; r < t.RowCount(); ++r) {
    w.BeginObject();
    w.Key("region");
    w.String(t.At(r, 0).Text());
    w.Key("sales");
    w.Double(t.At(r, 1).Number());
    w.Key("month");
    w.String(t.At(r, 2).Text());
    w.EndObject();
  }
  w.EndArray();
  auto text = std::move(w).Finish();
  if (!text) return 1;
  std::cout << *text << "\n";
  return 0;
}

std::string exprVerdict(std::string_view line) {
  auto v = jsonx::Parse(std::string(line));
  if (!v || !v->IsObject()) return "bad input";
  auto place = v->Find("place");
  auto text = v->Find("text");
  if (!place || !place->IsString() || !text || !text->IsString()) return "bad input";
  const auto where = place->String() == "header" ? plan::internal::ExpressionPlace::kHeader
                                                 : plan::internal::ExpressionPlace::kGuide;
  auto fault = plan::internal::CheckExpression(text->String(), where);
  if (!fault) return "ok";
  return "refused\t" + std::to_string(fault->at) + ": " + oneLine(fault->reason);
}

std::string chartVerdict(std::string_view line, const orvinta::parser::Table& t) {
  auto v = jsonx::Parse(std::string(line));
  if (!v || !v->IsObject()) return "bad input";
  plan::Plan chart;
  chart.Spec.emplace();
  for (const jsonx::Member& m : v->Members()) (*chart.Spec)[std::string(m.key)] = m.value;
  auto verdict = plan::ValidateWithRoles(t, chart, nullptr, nullptr);
  if (verdict) return "ok";
  return "refused\t" + oneLine(verdict.error().Message());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  if (mode == "libraries" && argc == 3) return libraries(argv[2]);
  if (mode == "rows") return rows();
  if (mode != "expr" && mode != "chart") {
    std::fprintf(stderr, "usage: orvinta_expr_verdicts rows|expr|chart\n");
    return 2;
  }
  const orvinta::parser::Table t = table();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << (mode == "expr" ? exprVerdict(line) : chartVerdict(line, t)) << "\n";
  }
  return std::cout.good() ? 0 : 1;
}
