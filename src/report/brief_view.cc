// The brief page view: an executed brief plan as the brief page's records.
// The fixed explanations are Russian in every page language; only the
// number forms of the answer, its comparison and its base follow it.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/number.h"
#include "base/text.h"
#include "render/render.h"
#include "report/internal/brief.h"

namespace orvinta::report {
namespace {

// Significant digits of the answer's comparison and base numbers.
constexpr int kLocaleSignificantDigits = 10;
// Decimals of a percentage in the answer.
constexpr int kPercentDecimals = 3;

constexpr std::string_view kArrow = " → ";
constexpr std::string_view kMiddleDot = " · ";

// " " + s when s is not empty.
void appendUnit(std::string& out, std::string_view unit) {
  if (unit.empty()) return;
  out += ' ';
  out += unit;
}

// The value as the page shows a non-number: a text as it is, anything else
// in its default text form.
std::string valueText(const jsonx::Value& v) {
  if (v.IsString()) return std::string(v.String());
  return briefValueText(v);
}

// The number of a found value, when it is one.
std::optional<double> numberOf(const jsonx::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  return jsonx::AsFloat(v);
}

}  // namespace

std::string briefUnitOf::operator()(std::string_view column) const {
  if (units == nullptr) return {};
  auto it = units->find(std::string(column));
  return it == units->end() ? std::string() : it->second;
}

// ---- Small operations ----

std::string_view mapBlockKind(std::string_view kind) noexcept {
  if (kind == "chart" || kind == "table") return kind;
  return "text";
}

const plan::BriefComputation& planComputationOf(const plan::Brief& brief, std::string_view id) {
  for (const plan::BriefComputation& c : brief.Computations) {
    if (c.ID == id) return c;
  }
  static const plan::BriefComputation kNone;
  return kNone;
}

std::string_view lastPathSegment(std::string_view path) noexcept {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

int briefColumnIndex(const parser::Table& table, std::string_view name) noexcept {
  return table.ColumnIndex(name);
}

std::string localeDecimal(std::string_view lang, std::string text) {
  if (lang == "ru") {
    if (const size_t dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
  }
  return text;
}

// ---- Number forms ----

std::string briefNum(double v) {
  std::string out;
  render::AppendBriefNumber(out, v);
  return out;
}

std::string briefCell(const parser::Cell& c) {
  std::string out;
  render::AppendBriefCell(out, c);
  return out;
}

std::string briefLocaleNum(std::string_view lang, double v) {
  if (!std::isfinite(v)) return formatBriefNumber(v);
  // Correctly rounded to 10 significant digits, then the shortest digits of
  // that value.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                                 kLocaleSignificantDigits - 1);
  const double rounded =
      base::ParseFloat(std::string_view(buf, static_cast<size_t>(res.ptr - buf))).value_or(v) +
      0.0;  // -0 as 0
  const base::ShortestDecimal d = base::ShortestDigits(rounded);
  const std::string_view digits = d.Digits();

  std::string intPart, fracPart;
  if (d.point <= 0) {
    intPart = "0";
    fracPart.assign(static_cast<size_t>(-d.point), '0');
    fracPart += digits;
  } else if (static_cast<size_t>(d.point) >= digits.size()) {
    intPart = digits;
    intPart.append(static_cast<size_t>(d.point) - digits.size(), '0');
  } else {
    intPart = digits.substr(0, static_cast<size_t>(d.point));
    fracPart = digits.substr(static_cast<size_t>(d.point));
  }
  if (rounded == 0) {
    intPart = "0";
    fracPart.clear();
  }

  const std::string_view group = lang == "ru" ? " " : ",";
  std::string out;
  if (d.negative && rounded != 0) out += '-';
  for (size_t i = 0; i < intPart.size(); ++i) {
    if (i > 0 && (intPart.size() - i) % 3 == 0) out += group;
    out += intPart[i];
  }
  if (!fracPart.empty()) {
    out += lang == "ru" ? ',' : '.';
    out += fracPart;
  }
  return out;
}

std::string briefHeroNumber(std::string_view unit, std::string_view lang, double v) {
  if (unit != "%") return briefLocaleNum(lang, v);
  const double pct = v * 100;
  if (!std::isfinite(pct)) return formatBriefNumber(pct);
  // Rounded to three decimals, then written in the shortest digits of the
  // rounded value: the exact expansion of a large value ("1e23" is
  // 99999999999999991611392 in binary) is noise to a reader. Trailing
  // zeros of the fraction and its point so go too.
  char buf[400];  // the largest double with three decimals fits
  const auto res =
      std::to_chars(buf, buf + sizeof buf, pct, std::chars_format::fixed, kPercentDecimals);
  const double rounded =
      base::ParseFloat(std::string_view(buf, static_cast<size_t>(res.ptr - buf))).value_or(pct) +
      0.0;  // -0 as 0
  std::string text = base::FormatFloatPlain(rounded);
  return localeDecimal(lang, std::move(text));
}

// ---- References ----

std::string briefRefUnit(std::string_view id, std::string_view path, const plan::Brief& brief) {
  const briefUnitOf unitOf{&brief.Units};
  if (std::string u = unitOf(lastPathSegment(path)); !u.empty()) return u;
  const plan::BriefComputation& c = planComputationOf(brief, id);
  if (c.Op == "ratio_of_sums") {
    if (path == "numerator" && c.Columns.size() > 0) return unitOf(c.Columns[0]);
    if (path == "denominator" && c.Columns.size() > 1) return unitOf(c.Columns[1]);
  }
  return {};
}

std::string briefRefValue(const jsonx::Value& v, std::string_view id, std::string_view path,
                          std::string_view lang, const plan::Brief& brief) {
  const std::optional<double> num = numberOf(v);
  if (!num) return valueText(v);
  std::string out = briefLocaleNum(lang, *num);
  appendUnit(out, briefRefUnit(id, path, brief));
  return out;
}

std::string briefThresholdCompare(const BriefThresholdStep& step, std::string_view id,
                                  const briefUnitOf& unitOf, const plan::Brief& brief) {
  if (!step.Within) return {};
  const plan::BriefComputation& c = planComputationOf(brief, id);
  const std::string xu = c.Columns.size() > 0 ? unitOf(c.Columns[0]) : std::string();
  const std::string yu = c.Columns.size() > 1 ? unitOf(c.Columns[1]) : std::string();
  std::string out;
  if (step.Next) {
    out = briefNum(step.Within->Y);
    out += kArrow;
    out += briefNum(step.Next->Y);
    appendUnit(out, yu);
    out += " (";
    out += briefNum(step.Next->X);
    appendUnit(out, xu);
    out += ')';
    return out;
  }
  out = "выше ";
  out += briefNum(step.Within->X);
  appendUnit(out, xu);
  out += " измерений нет";
  return out;
}

std::string briefCompare(const BriefRun& run, std::string_view id, std::string_view path,
                         const briefUnitOf& unitOf, std::string_view lang,
                         const plan::Brief& brief) {
  if (const BriefResult* r = run.ResultByID(id); r != nullptr && r->ThresholdStep) {
    return briefThresholdCompare(*r->ThresholdStep, id, unitOf, brief);
  }
  const std::optional<jsonx::Value> v = run.Resolve(id, path);
  if (!v) return {};
  return briefRefValue(*v, id, path, lang, brief);
}

std::string briefBase(const BriefRun& run, const plan::BriefFieldRef& numerator,
                      const plan::BriefFieldRef& denominator, const plan::Brief& brief,
                      std::string_view lang) {
  auto side = [&](const plan::BriefFieldRef& ref) {
    const std::optional<jsonx::Value> v = run.Resolve(ref.Computation, ref.Field);
    return v ? briefRefValue(*v, ref.Computation, ref.Field, lang, brief) : std::string();
  };
  const std::string num = side(numerator);
  const std::string den = side(denominator);
  if (num.empty()) return den;
  if (den.empty()) return num;
  return num + std::string(kMiddleDot) + den;
}

// ---- Blocks ----

render::BriefThresholdChart briefChartOf(const BriefThresholdStep& step, const briefUnitOf& unitOf,
                                         const plan::BriefComputation& c,
                                         const parser::Table& table) {
  render::BriefThresholdChart chart;
  if (c.Columns.size() > 0) chart.XCol = c.Columns[0];
  if (c.Columns.size() > 1) chart.YCol = c.Columns[1];
  chart.XUnit = unitOf(chart.XCol);
  chart.YUnit = unitOf(chart.YCol);
  chart.Threshold = step.Threshold;
  if (c.Threshold) {
    chart.ThresholdLabel = "порог " + briefNum(c.Threshold->Value) + " " + c.Threshold->Unit;
    if (!c.Threshold->Origin.empty()) {
      chart.ThresholdLabel += " — ";
      chart.ThresholdLabel += c.Threshold->Origin;
    }
  }
  const int xCol = briefColumnIndex(table, chart.XCol);
  const int yCol = briefColumnIndex(table, chart.YCol);
  if (xCol < 0 || yCol < 0) return chart;
  const int64_t within = step.Within ? step.Within->RowIndex : -1;
  const int64_t next = step.Next ? step.Next->RowIndex : -1;
  const finiteColumn xs(table, xCol), ys(table, yCol);
  for (size_t k = 0; k < table.RowCount(); ++k) {
    double x, y;
    if (!xs.At(k, x) || !ys.At(k, y)) continue;
    render::BriefChartRow& row = chart.Rows.emplace_back();
    row.X = x;
    row.Y = y;
    const auto pos = static_cast<int64_t>(k);
    if (pos == within || pos == next) {
      row.Highlight = true;
      row.Label = briefNum(x) + std::string(kMiddleDot) + briefNum(y);
    }
  }
  return chart;
}

render::BriefTable briefDatasetTable(const parser::Table& table) {
  render::BriefTable t;
  t.Headers.reserve(table.ColumnCount());
  for (const parser::Column& col : table.Columns()) t.Headers.push_back(col.Name);
  // The cells are written into the page as they are laid out there.
  t.Source = table;
  return t;
}

render::BriefTable briefMeasurementsTable(const BriefThresholdStep&, const plan::BriefComputation&,
                                          const parser::Table& table) {
  return briefDatasetTable(table);
}

std::optional<render::BriefTable> briefRankTable(const BriefRankTable* rank,
                                                 const plan::BriefComputation& c,
                                                 const plan::Brief& brief,
                                                 const parser::Table& table) {
  if (rank == nullptr) return std::nullopt;
  render::BriefTable t;
  const std::string label = c.Columns.size() > 0 ? c.Columns[0] : std::string();
  std::string value = c.Columns.size() > 1 ? c.Columns[1] : std::string();
  const int labelCol = briefColumnIndex(table, label);
  const int valueCol = briefColumnIndex(table, value);
  if (std::string unit = briefUnitOf{&brief.Units}(value); !unit.empty()) {
    value += ", ";
    value += unit;
  }
  t.Headers = {label, std::move(value)};
  t.NTotal = rank->NTotal;
  t.Limit = rank->Limit;
  if (t.Limit > 0 && t.Limit < t.NTotal) {
    const bool ru = brief.Lang.empty() || render::CanonicalLang(brief.Lang) == "ru";
    t.Coverage = (ru ? "показаны " : "showing ") + std::to_string(t.Limit) +
                 (ru ? " из " : " of ") + std::to_string(t.NTotal);
  }
  // A ranked row is its label cell and its value cell, so the page writes
  // them from the table. A ranking of another table keeps its own texts.
  bool fromTable = labelCol >= 0 && valueCol >= 0;
  for (const BriefRankRow& r : rank->Rows) {
    if (!fromTable) break;
    fromTable = r.RowIndex >= 0 && static_cast<uint64_t>(r.RowIndex) < table.RowCount();
  }
  if (fromTable) {
    t.Source = table;
    t.SourceColumns = {labelCol, valueCol};
    std::vector<int64_t>& rows = t.SourceRows.emplace();
    rows.reserve(rank->Rows.size());
    for (const BriefRankRow& r : rank->Rows) rows.push_back(r.RowIndex);
    return t;
  }
  t.Rows.reserve(rank->Rows.size());
  for (const BriefRankRow& r : rank->Rows) t.Rows.push_back({r.Label, briefNum(r.Value)});
  return t;
}

// ---- The page data ----

render::BriefPageData BriefPageDataOf(const BriefRun& run, std::string_view lang,
                                      const plan::Brief& brief) {
  render::BriefPageData d;
  d.Lang = lang.empty() ? brief.Lang : std::string(lang);
  d.Question = brief.Question;
  d.Limitation = brief.Limitation;
  const std::string_view canon = render::CanonicalLang(d.Lang);
  const briefUnitOf unitOf{&brief.Units};

  if (brief.Answer) {
    const plan::BriefAnswer& a = *brief.Answer;
    render::BriefHero& h = d.Hero.emplace();
    h.Label = a.Label;
    h.Unit = a.Unit;
    h.Note = a.Note;
    if (const std::optional<jsonx::Value> v = run.Resolve(a.Value.Computation, a.Value.Field)) {
      const std::optional<double> num = numberOf(*v);
      h.Value = num ? briefHeroNumber(a.Unit, canon, *num) : valueText(*v);
    } else if (const BriefResult* r = run.ResultByID(a.Value.Computation);
               r != nullptr && !r->Insufficient.empty()) {
      h.Insufficient = r->Insufficient;
    } else {
      h.Insufficient = "значение " + a.Value.Field +
                       " недоступно в вычисленном результате — например, следующая ступень не "
                       "измерялась";
    }
    if (a.Compare) {
      h.CompareLabel = a.Compare->Label;
      h.Compare = briefCompare(run, a.Compare->Computation, a.Compare->Field, unitOf, canon, brief);
    }
    if (a.Base) h.Base = briefBase(run, a.Base->Numerator, a.Base->Denominator, brief, canon);
  } else {
    for (const BriefResult& r : run.Results()) {
      if (!r.Insufficient.empty()) {
        d.Insufficient = r.Insufficient;
        break;
      }
    }
  }

  d.Blocks.reserve(brief.Blocks.size());
  for (const plan::BriefBlock& b : brief.Blocks) {
    render::BriefBlockData& out = d.Blocks.emplace_back();
    out.Kind = mapBlockKind(b.Kind);
    out.Title = b.Title;
    out.Text = b.Text;
    const BriefResult* r = run.ResultByID(b.Computation);
    const plan::BriefComputation& c = planComputationOf(brief, b.Computation);
    if (r != nullptr && !r->Insufficient.empty() && out.Kind != "text") {
      out.Kind = "text";
      out.Text = joinBriefText(b.Text, r->Insufficient);
    } else if (out.Kind == "chart" && r != nullptr && r->ThresholdStep) {
      out.Chart = briefChartOf(*r->ThresholdStep, unitOf, c, run.Dataset);
    } else if (out.Kind == "table" && r != nullptr && r->ThresholdStep) {
      out.Table = briefMeasurementsTable(*r->ThresholdStep, c, run.Dataset);
    } else if (out.Kind == "table" && r != nullptr && r->RankTable) {
      out.Table = briefRankTable(&*r->RankTable, c, brief, run.Dataset);
    } else if (out.Kind == "table" && r != nullptr && r->Op == "ratio_of_sums") {
      out.Table = briefDatasetTable(run.Dataset);
    } else if (out.Kind == "text") {
      // A text block shows its own text and never a reason.
    } else {
      out.Kind = "text";
      out.Text = joinBriefText(b.Text, "блок вида " + base::Quote(b.Kind) + " для операции " +
                                           base::Quote(r != nullptr ? r->Op : std::string()) +
                                           " в этой версии не поддержан — данные доступны в "
                                           "таблице измерений");
    }
  }
  return d;
}

}  // namespace orvinta::report
