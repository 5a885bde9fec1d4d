// The brief page: its assembly on the report page's template, the threshold
// chart and the number forms of its tables.

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "fmt/format.h"
#include "render/brief.h"
#include "render/internal/brief.h"
#include "render/internal/content.h"
#include "render/internal/kpis.h"
#include "render/internal/labels.h"
#include "render/internal/page.h"

namespace orvinta::render {
namespace {

// Integral values below this magnitude are written as plain digits.
constexpr double kPlainIntegerLimit = 1e15;

// The spec's "description" text, set by briefThresholdSpec next to the layers.
constexpr std::string_view kChartDescription =
    "threshold chart built by Orvinta from the brief plan";
// Colours of the measured line, the threshold rule, the highlighted squares and their labels,
// written as the marks' "color" values.
constexpr std::string_view kLineColor = "#176b57";
constexpr std::string_view kRuleColor = "#8a6d1a";
constexpr std::string_view kPointColor = "#b3541e";
constexpr std::string_view kBriefLabelColor = "#17231f";
// Written as the rule's "strokeDash" array, in this order: [6, 4].
constexpr int64_t kRuleDash[] = {6, 4};
constexpr int64_t kPointSize = 150;
// The labels' "dy"; the size, font size and weight below are written as plain integers into their
// marks.
constexpr int64_t kBriefLabelOffset = -14;
constexpr int64_t kBriefLabelFontSize = 12;
constexpr int64_t kBriefLabelFontWeight = 600;

// "name" or "name, unit".
std::string axisTitle(std::string_view name, std::string_view unit) {
  // Example: ("price", "EUR") gives "price, EUR"; an empty unit gives just "price".
  std::string out(name);
  if (!unit.empty()) {
    out += ", ";
    out += unit;
  }
  return out;
}

// {"field": name, "type": "quantitative"} and whatever more writes.
template <class More>
void quantitative(jsonx::ValueBuilder& b, std::string_view key, std::string_view field,
                  More&& more) {
  // more() runs while the encoding object is still open, so it may only add keys; a no-op gives
  // exactly {"field", "type"}.
  b.Key(key);
  b.BeginObject();
  b.Key("field");
  b.String(field);
  b.Key("type");
  b.String("quantitative");
  more();
  b.EndObject();
}

// Keeps only data rows whose "_hl" is true; briefThresholdSpec writes "_hl" on highlighted rows
// alone, so this layer shows nothing else.
void highlightFilter(jsonx::ValueBuilder& b) {
  b.Key("transform");
  b.BeginArray();
  b.BeginObject();
  b.Key("filter");
  b.String("datum._hl");
  b.EndObject();
  b.EndArray();
}

// The measured points as a line.
void measuredLine(jsonx::ValueBuilder& b, const BriefThresholdChart& c) {
  // Every measured point goes on one line with point marks and tooltips; "zero": false lets the
  // horizontal scale fit the data instead of reaching to 0.
  b.BeginObject();
  b.Key("mark");
  b.BeginObject();
  b.Key("type");
  b.String("line");
  b.Key("point");
  b.Bool(true);
  b.Key("color");
  b.String(kLineColor);
  b.Key("tooltip");
  b.Bool(true);
  b.EndObject();
  b.Key("encoding");
  b.BeginObject();
  quantitative(b, "x", c.XCol, [&] {
    b.Key("scale");
    b.BeginObject();
    b.Key("zero");
    b.Bool(false);
    b.EndObject();
    b.Key("axis");
    b.BeginObject();
    b.Key("title");
    b.String(axisTitle(c.XCol, c.XUnit));
    b.EndObject();
  });
  quantitative(b, "y", c.YCol, [&] {
    b.Key("axis");
    b.BeginObject();
    b.Key("title");
    b.String(axisTitle(c.YCol, c.YUnit));
    b.EndObject();
  });
  b.EndObject();
  b.EndObject();
}

// The threshold as a dashed rule.
void thresholdRule(jsonx::ValueBuilder& b, const BriefThresholdChart& c) {
  // The y encoding is a constant datum rather than a field, so the rule is one horizontal line at
  // Threshold, whatever the rows are.
  b.BeginObject();
  b.Key("mark");
  b.BeginObject();
  b.Key("type");
  b.String("rule");
  b.Key("color");
  b.String(kRuleColor);
  b.Key("strokeDash");
  b.BeginArray();
  for (int64_t d : kRuleDash) b.Int(d);
  b.EndArray();
  b.EndObject();
  b.Key("encoding");
  b.BeginObject();
  b.Key("y");
  b.BeginObject();
  b.Key("datum");
  b.Number(c.Threshold);
  b.EndObject();
  b.EndObject();
  b.EndObject();
}

// The highlighted points as squares.
void highlightedPoints(jsonx::ValueBuilder& b, const BriefThresholdChart& c) {
  // The same x and y fields as the line, with nothing added, so each square sits on its measured
  // point.
  const auto nothing = [] {};
  b.BeginObject();
  highlightFilter(b);
  b.Key("mark");
  b.BeginObject();
  b.Key("type");
  b.String("point");
  b.Key("shape");
  b.String("square");
  b.Key("size");
  b.Int(kPointSize);
  b.Key("color");
  b.String(kPointColor);
  b.Key("filled");
  b.Bool(true);
  b.EndObject();
  b.Key("encoding");
  b.BeginObject();
  quantitative(b, "x", c.XCol, nothing);
  quantitative(b, "y", c.YCol, nothing);
  b.EndObject();
  b.EndObject();
}

// The labels of the highlighted points.
void highlightLabels(jsonx::ValueBuilder& b, const BriefThresholdChart& c) {
  const auto nothing = [] {};
  b.BeginObject();
  highlightFilter(b);
  b.Key("mark");
  b.BeginObject();
  b.Key("type");
  b.String("text");
  b.Key("dy");
  b.Int(kBriefLabelOffset);
  b.Key("color");
  b.String(kBriefLabelColor);
  b.Key("fontSize");
  b.Int(kBriefLabelFontSize);
  b.Key("fontWeight");
  b.Int(kBriefLabelFontWeight);
  b.EndObject();
  b.Key("encoding");
  b.BeginObject();
  quantitative(b, "x", c.XCol, nothing);
  quantitative(b, "y", c.YCol, nothing);
  // The label text comes from each highlighted row's "_lbl", which holds BriefChartRow::Label.
  b.Key("text");
  b.BeginObject();
  b.Key("field");
  b.String("_lbl");
  b.Key("type");
  b.String("nominal");
  b.EndObject();
  b.EndObject();
  b.EndObject();
}

// The four layers in this order: line, rule, squares, labels.
jsonx::Value thresholdLayers(const BriefThresholdChart& c) {
  jsonx::ValueBuilder b;
  b.BeginArray();
  measuredLine(b, c);
  thresholdRule(b, c);
  highlightedPoints(b, c);
  highlightLabels(b, c);
  b.EndArray();
  return std::move(b).Finish();
}

}  // namespace

// The data rows are keyed by XCol and YCol, the same names the encodings use as fields. Rows that
// are not highlighted carry neither "_hl" nor "_lbl", so both filtered layers skip them.
briefChartSpec briefThresholdSpec(const BriefThresholdChart& chart) {
  briefChartSpec out;
  out.Spec["description"] = jsonx::Value::String(kChartDescription);
  out.Spec["layer"] = thresholdLayers(chart);

  // One tree holds every row; the rows are handles on its elements.
  jsonx::ValueBuilder b;
  b.BeginArray();
  for (const BriefChartRow& r : chart.Rows) {
    b.BeginObject();
    b.Key(chart.XCol);
    b.Number(r.X);
    b.Key(chart.YCol);
    b.Number(r.Y);
    if (r.Highlight) {
      b.Key("_hl");
      b.Bool(true);
      b.Key("_lbl");
      b.String(r.Label);
    }
    b.EndObject();
  }
  b.EndArray();
  // Each element of the finished array becomes one entry of out.Rows, in chart row order.
  const jsonx::Value rows = std::move(b).Finish();
  out.Rows.reserve(rows.Size());
  for (const jsonx::Value& r : rows.Elements()) out.Rows.push_back(r);
  return out;
}

void AppendBriefNumber(std::string& out, double v) {
  if (std::isfinite(v) && std::fabs(v) < kPlainIntegerLimit && v == std::trunc(v)) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, res.ptr);
    return;
  }
  base::AppendFloatG(out, v);
}

// The switch has no default, so a kind outside these four appends nothing.
void AppendBriefCell(std::string& out, const parser::Cell& c) {
  switch (c.Kind()) {
    case parser::CellKind::kNull:
      out += "—";
      break;
    case parser::CellKind::kNumber:
      AppendBriefNumber(out, c.Number());
      break;
    case parser::CellKind::kText:
      out += c.Text();
      break;
    case parser::CellKind::kBool:
      out += c.Bool() ? "true" : "false";
      break;
  }
}

base::Expected<std::string> RenderBriefPage(std::span<const plan::NamedTable> tables,
                                            const BriefPageData& data, const PageOptions& opts) {
  // A language in the options wins over the page data's; the same language chooses the labels and
  // the html lang attribute.
  const std::string& lang = opts.Lang.empty() ? data.Lang : opts.Lang;
  const labels& l = labelsFor(lang);

  // One card per block, in block order, with anchors "sec-j". Chart ids count chart blocks only:
  // blocks text, chart, table, chart get vis-0 and vis-1. The first bad block returns its error,
  // and no bytes come with it.
  const size_t n = data.Blocks.size();
  std::vector<sectionData> cards(n);
  std::vector<chartPair> pairs;
  for (size_t j = 0; j < n; ++j) {
    const BriefBlockData& block = data.Blocks[j];
    sectionData& card = cards[j];
    card.Anchor = fmt::format("sec-{}", j);
    card.Heading = block.Title;
    card.Text = block.Text;
    if (block.Kind == "text") continue;
    if (block.Kind == "chart") {
      if (!block.Chart) {
        return base::Unexpected("render: brief chart block " + base::Quote(block.Title) +
                                " has no chart model");
      }
      briefChartSpec spec = briefThresholdSpec(*block.Chart);
      chartPair& pair = pairs.emplace_back();
      pair.ID = fmt::format("vis-{}", pairs.size() - 1);
      pair.Spec = std::move(spec.Spec);
      pair.DataRows = std::move(spec.Rows);
      card.HasChart = true;
      card.ChartID = pair.ID;
      card.RowsLabel = l.rowsLabel(static_cast<int64_t>(block.Chart->Rows.size()));
      card.ChartNote = block.Chart->ThresholdLabel;
    } else if (block.Kind == "table") {
      if (!block.Table) {
        return base::Unexpected("render: brief table block " + base::Quote(block.Title) +
                                " has no table model");
      }
      // The card points into data, so data must outlive executePage below, which it does because
      // the page is built before returning.
      card.Table = &*block.Table;
      card.RowsLabel = l.rowsLabel(static_cast<int64_t>(block.Table->RowCount()));
    } else {
      return base::Unexpected("render: unknown brief block kind " + base::Quote(block.Kind));
    }
  }
  // Checked after the loop, which does nothing when there are no blocks.
  if (n == 0) return base::Unexpected("render: brief page has no blocks");

  // A given Hero wins. Without one, a non-empty Insufficient becomes a hero holding only that
  // text, kept in a local that outlives executePage. With neither, hero stays null.
  std::optional<BriefHero> insufficientHero;
  const BriefHero* hero = data.Hero ? &*data.Hero : nullptr;
  if (hero == nullptr && !data.Insufficient.empty()) {
    insufficientHero.emplace().Insufficient = data.Insufficient;
    hero = &*insufficientHero;
  }
  const briefShell shell{.Hero = hero, .Limitation = data.Limitation, .Question = data.Question};

  shellData d;
  d.L = l;
  d.Quality = buildQuality(tables, l);
  d.KPIs = buildKPIs(tables, l);
  // Like the language, the title comes from the options first and falls back to the question.
  d.Title = opts.Title.empty() ? data.Question : opts.Title;
  d.Lang = htmlLang(lang);
  d.Meta = opts.Meta ? &*opts.Meta : nullptr;
  d.SectionsLabel = l.sectionsLabel(static_cast<int64_t>(n));
  // Every brief card takes the whole width.
  auto full = std::make_unique<bool[]>(n);
  for (size_t j = 0; j < n; ++j) full[j] = true;
  d.Rows = groupRows(std::move(cards), std::span<const bool>(full.get(), n));
  d.Brief = &shell;
  d.Charts = pairs;
  auto html = executePage(d);
  // Chart failures from executePage, such as a NaN or an infinity, come back with the "render:
  // brief charts: " prefix.
  if (!html) return base::Unexpected(base::WithPrefix("render: brief charts: ", html.error()));
  return html;
}

}  // namespace orvinta::render
