// The chart steps over any chart spec a model might send: none may crash or
// modify the spec it is given, and every spec they make writes as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/internal/vlspec.h"
#include "render/render.h"

namespace {

using orvinta::parser::Cell;
using orvinta::parser::Table;
using orvinta::parser::Type;
namespace render = orvinta::render;

Table makeTable(size_t rows) {
  orvinta::parser::TableBuilder b({{"region", Type::kString},
                                   {"v", Type::kNumber},
                                   {"day", Type::kDate},
                                   {"a.b", Type::kString},
                                   {"r\\g", Type::kNumber},
                                   {"flag", Type::kBoolean},
                                   {"two\nlines", Type::kString}});
  const char* regions[] = {"North", "South", "1"};
  for (size_t r = 0; r < rows; ++r) {
    const std::string day = "2024-01-0" + std::string(1, static_cast<char>('1' + r % 9));
    Cell row[] = {Cell::Text(regions[r % 3]),
                  r == 1 ? Cell::Null() : Cell::Number(r * 1.5),
                  Cell::Text(day),
                  Cell::Text("x.y"),
                  Cell::Number(static_cast<double>(r)),
                  Cell::Bool(r % 2),
                  Cell::Text("z")};
    b.AppendRow(row);
  }
  return b.Finish();
}

std::string write(const orvinta::plan::ChartSpec& spec) {
  auto text = orvinta::jsonx::Marshal(spec);
  if (!text) std::abort();
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = orvinta::jsonx::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!v || !v->IsObject()) return 0;
  orvinta::plan::ChartSpec spec;
  for (const orvinta::jsonx::Member& m : v->Members()) spec[std::string(m.key)] = m.value;
  const std::string before = write(spec);

  static const Table one = makeTable(1);
  static const Table three = makeTable(3);
  orvinta::transform::Spec sorted;
  sorted.Sort = {{"v", true}};
  const std::map<std::string, std::string> units = {{"v", "kg"}, {"r\\\\g", "m"}};
  const std::string_view xy[] = {"x", "y"};

  for (const Table* t : {&one, &three}) {
    orvinta::plan::ChartSpec s = render::ensureTooltip(spec, *t);
    s = render::ensureRankedAxis(s, sorted, *t);
    s = render::normalizeSinglePoint(s, *t);
    s = render::EnsureAxisUnits(s, &units);
    (void)render::allMeasuresNull(s, *t);
    (void)render::discreteChannelField(s, xy, *t);
    (void)render::maxColumnRunes(*t, "region");
    std::vector<std::optional<orvinta::plan::ChartSpec>> page = {s, std::nullopt, spec};
    const std::vector<Table> tables = {*t, one, three};
    render::harmonizeColors(page, tables);
    orvinta::plan::ChartSpec canonical =
        render::chooseRenderer(render::canonicalizeSpec(*page[0], *t), *t);
    (void)write(canonical);
    (void)write(render::keyFields(render::fitLongTitles(render::titleFields(canonical, *t)), *t));
    if (auto labeled = render::labeledSpec(canonical, *t)) {
      (void)write(*labeled);
      (void)write(render::keyFields(render::fitLongTitles(render::titleFields(*labeled, *t)), *t));
    }
    if (write(spec) != before) std::abort();
  }
  return 0;
}
