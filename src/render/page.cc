/*
 * Assembles the report page. RenderPage checks that there is one table per section, builds a card
 * per section and finishes the spec of each section that actually draws: first the per-chart
 * steps, then colours harmonized across the page, then per chart the canonical spec, its renderer,
 * its labelled variant and the title and key fixes. Helpers decide whether a card takes a whole
 * row (layoutFull), pack cards into rows of one or two (groupRows) and build the table of
 * contents. Library versions are parsed once from an embedded text asset and shared by every later
 * lookup.
 */
#include "render/page.h"
#include "base/text.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/assets.h"
#include "base/utf8.h"
#include "fmt/format.h"
#include "render/internal/content.h"
#include "render/internal/kpis.h"
#include "render/internal/labels.h"
#include "render/internal/page.h"
#include "render/internal/vlspec.h"

namespace orvinta::render {
namespace {

constexpr std::string_view kDefaultTitle = "Orvinta";
constexpr std::string_view kRowsLabelSeparator = " · ";

// The line above a drawn chart: the filter, the excluded rows and the cut,
// where they apply, else the row count of its table.
std::string rowsLabel(const plan::Section& s, const parser::Table& t, const labels& l) {
  std::vector<std::string> parts;
  // Parts appear in this order: sample, rows excluded for null keys, coverage, joined by
  // kRowsLabelSeparator.
  if (s.Sample) parts.push_back(l.sampleLabel(*s.Sample));
  if (s.NullRowsExcluded > 0) parts.push_back(l.nullExcludedLabel(s.NullRowsExcluded));
  if (s.Coverage) parts.push_back(l.coverageLabel(*s.Coverage));
  // The plain row count is shown only when no sample, exclusion or coverage applies.
  if (parts.empty()) return l.rowsLabel(static_cast<int64_t>(t.RowCount()));
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += kRowsLabelSeparator;
    out += p;
  }
  return out;
}

// The units of a section's dataset; a section that names no dataset draws
// from the first named table and takes its units.
const std::map<std::string, std::string>* unitsFor(const plan::Section& s,
                                                   std::span<const plan::NamedTable> tables,
                                                   const PageOptions& opts) {
  // The section's own dataset name is looked up first, even when it is empty.
  if (auto it = opts.Units.find(s.Dataset); it != opts.Units.end()) return &it->second;
  // The fallback is only for sections that name no dataset; a named dataset without units gives
  // nullptr.
  if (s.Dataset.empty() && !tables.empty()) {
    if (auto it = opts.Units.find(tables.front().Name); it != opts.Units.end()) return &it->second;
  }
  return nullptr;
}

// The dataset a section's cut names: its own, else the first named table
// it draws from, else none (the wording says "table").
std::string_view cutDataset(const plan::Section& s, std::span<const plan::NamedTable> tables) {
  if (!s.Dataset.empty()) return s.Dataset;
  if (!tables.empty()) return tables.front().Name;
  return {};
}

// A drawn chart while the page is assembled.
struct drawn {
  size_t section = 0;  // index into the sections and their cards
  size_t pair = 0;     // index into the chart list
};

}  // namespace

std::string pageTitle(std::string_view optionsTitle, std::string_view planTitle) {
  if (!optionsTitle.empty()) return std::string(optionsTitle);
  if (!planTitle.empty()) return std::string(planTitle);
  return std::string(kDefaultTitle);
}

bool layoutFull(const parser::Table& table, const plan::ChartSpec* spec) {
  // A section that draws no chart always takes the whole row.
  if (spec == nullptr) return true;
  // A bar chart whose y is an object typed nominal or ordinal takes the whole row; a shorthand
  // string y is not checked here.
  if (plan::MarkName(*spec) == "bar") {
    if (auto enc = spec->find("encoding"); enc != spec->end()) {
      if (auto y = enc->second.Find("y"); y && y->IsObject()) {
        if (auto type = y->Find("type");
            type && type->IsString() &&
            (type->String() == "nominal" || type->String() == "ordinal")) {
          return true;
        }
      }
    }
  }
  // Tables of kFullWidthRows rows or more take the whole row whatever the chart.
  if (table.RowCount() >= kFullWidthRows) return true;
  static constexpr std::string_view kChannels[] = {"x", "y"};
  // Otherwise the whole row is taken only when the first non-number column of x or y has a text of
  // at least kFullWidthLabelRunes code points.
  const fieldFound f = discreteChannelField(*spec, kChannels, table);
  return f.found && maxColumnRunes(table, f.field) >= kFullWidthLabelRunes;
}

std::vector<std::vector<sectionData>> groupRows(std::vector<sectionData> cards,
                                                std::span<const bool> full) {
  // Cards pair up in order; a full-width card first closes a waiting half card into a row of its
  // own. For full = true, false, false, false, true the rows are [0], [1, 2], [3], [4]. Cards past
  // the end of full count as half width.
  std::vector<std::vector<sectionData>> rows;
  std::optional<sectionData> pending;
  for (size_t i = 0; i < cards.size(); ++i) {
    const bool alone = i < full.size() && full[i];
    if (alone) {
      if (pending) {
        rows.emplace_back().push_back(std::move(*pending));
        pending.reset();
      }
      rows.emplace_back().push_back(std::move(cards[i]));
    } else if (pending) {
      std::vector<sectionData>& row = rows.emplace_back();
      row.push_back(std::move(*pending));
      row.push_back(std::move(cards[i]));
      pending.reset();
    } else {
      pending = std::move(cards[i]);
    }
  }
  if (pending) rows.emplace_back().push_back(std::move(*pending));
  return rows;
}

std::vector<tocEntry> buildTOC(std::span<const sectionData> cards,
                               std::span<const qualityDataset> quality,
                               const conclusionData* conclusion,
                               std::span<const registryRow> registry, const labels& l) {
  std::vector<tocEntry> toc;
  // Below kMinTOCCards cards there is no table of contents at all, even with quality, conclusion
  // or registry present.
  if (cards.size() < kMinTOCCards) return toc;
  for (const sectionData& c : cards) toc.push_back({c.Anchor, c.Heading});
  if (!quality.empty()) toc.push_back({"quality", std::string(l.DataQuality)});
  if (conclusion != nullptr) toc.push_back({"conclusion", conclusion->Heading});
  if (!registry.empty()) toc.push_back({"registry", std::string(l.RegistryTitle)});
  return toc;
}

std::map<std::string, std::string> parseVersions(std::string_view text) {
  std::map<std::string, std::string> out;
  // Each line is trimmed, but not the text around its '=', so "a = 1" gives the key "a " and the
  // value " 1".
  text = base::TrimSpace(text);
  while (true) {
    const size_t nl = text.find('\n');
    const std::string_view line = base::TrimSpace(text.substr(0, nl));
    // The key ends at the first '='; lines without one are skipped, and a later duplicate key
    // replaces the earlier value.
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    // The last line has no line break: substr up to npos already took the rest.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

const std::map<std::string, std::string>& Versions() {
  // Parsed on the first call only; the initialisation of a function-local static is thread-safe in
  // C++.
  static const std::map<std::string, std::string> versions = parseVersions(assets::VersionsText());
  return versions;
}

std::string_view VersionOf(std::string_view library) {
  const auto& v = Versions();
  auto it = v.find(std::string(library));
  // An unknown library gives an empty view; a found one points into the static map and so stays
  // valid.
  return it == v.end() ? std::string_view() : std::string_view(it->second);
}

base::Expected<std::string> RenderPage(const plan::Page& page,
                                       std::span<const parser::Table> sectionTables,
                                       std::span<const plan::NamedTable> tables,
                                       const PageOptions& opts) {
  if (page.Sections.empty()) return base::Unexpected("render: page has no sections");
  if (sectionTables.size() != page.Sections.size()) {
    return base::Unexpected(fmt::format("render: {} datasets for {} sections", sectionTables.size(),
                                        page.Sections.size()));
  }

  const labels& l = labelsFor(opts.Lang);
  std::map<std::string, results::Result> resultsByID;
  // A later result with the same ID replaces an earlier one.
  for (const results::Result& r : opts.Registry) resultsByID.insert_or_assign(r.ID, r);

  const size_t n = page.Sections.size();
  std::vector<sectionData> cards(n);
  // Not a std::vector<bool>, which has no storage to take a span of.
  auto full = std::make_unique<bool[]>(n);
  std::vector<std::optional<plan::ChartSpec>> specs(n);
  std::vector<chartPair> pairs;
  std::vector<drawn> charts;
  // Static so that planSpec, which may point at it, stays valid after the loop.
  static const plan::ChartSpec kNoSpec;

  for (size_t i = 0; i < n; ++i) {
    const plan::Section& s = page.Sections[i];
    const parser::Table& t = sectionTables[i];
    sectionData& card = cards[i];
    card.Anchor = fmt::format("sec-{}", i);
    card.Heading = s.Heading;
    card.Text = s.Text;
    card.Statements = statementDataList(s.Statements, resultsByID, l);

    const plan::ChartSpec* planSpec = nullptr;
    if (s.Chart) {
      // A chart over a table without columns fails the whole page, not just the section.
      if (t.ColumnCount() == 0) {
        return base::Unexpected(fmt::format("render: section {} has no data columns", i));
      }
      const plan::ChartSpec& spec = s.Chart->Spec ? *s.Chart->Spec : kNoSpec;
      // The empty-cut note is chosen only when the table is empty and rows were dropped for null
      // keys; all other cases get the all-null note.
      if (t.RowCount() == 0 || allMeasuresNull(spec, t)) {
        const std::string note = t.RowCount() == 0 && s.NullRowsExcluded > 0
                                     ? l.emptyCutNullKeyText(s.NullRowsExcluded)
                                     : l.allNullMeasuresText();
        card.Text = base::JoinNonEmpty(card.Text, note);
      } else {
        planSpec = &spec;
        chartPair& pair = pairs.emplace_back();
        // Chart IDs count drawn charts only, so "vis-0" may belong to "sec-2" when earlier
        // sections draw nothing.
        pair.ID = fmt::format("vis-{}", charts.size());
        charts.push_back({i, pairs.size() - 1});

        plan::ChartSpec finished = ensureTooltip(spec, t);
        finished = ensureRankedAxis(finished, s.Chart->Transform, t);
        finished = normalizeSinglePoint(finished, t);
        finished = EnsureAxisUnits(finished, unitsFor(s, tables, opts));
        // Sections that draw nothing keep an empty entry, which harmonizeColors reads as a section
        // without a chart.
        specs[i] = std::move(finished);

        card.HasChart = true;
        card.ChartID = pair.ID;
        card.RowsLabel = rowsLabel(s, t, l);
        card.CutLabel = l.cutLabel(cutDataset(s, tables), s.Chart->Transform);
        card.Values = buildValuesTable(t, l);
      }
    }
    // planSpec stays nullptr for sections that draw nothing, so these take the whole row.
    full[i] = layoutFull(t, planSpec);
  }
  // The first drawn chart always takes a whole row.
  if (!charts.empty()) full[charts.front().section] = true;

  // Needs every finished spec at once, so it runs between the two loops.
  harmonizeColors(specs, sectionTables);

  bool anyLabels = false;
  for (const drawn& c : charts) {
    const parser::Table& t = sectionTables[c.section];
    chartPair& pair = pairs[c.pair];
    // One canonical spec feeds both variants; titleFields runs once on each, and keyFields runs
    // last because it renames escaped references the earlier steps look columns up by.
    const plan::ChartSpec canonical = chooseRenderer(canonicalizeSpec(*specs[c.section], t), t);
    std::optional<plan::ChartSpec> labeled = labeledSpec(canonical, t);
    pair.Spec = keyFields(fitLongTitles(titleFields(canonical, t)), t);
    if (labeled) pair.Labeled = keyFields(fitLongTitles(titleFields(*labeled, t)), t);
    // Points into sectionTables, which must outlive executePage.
    pair.Data = &t;
    // Both variants are passed so that a column only the labelled variant reads is still kept in
    // the rows.
    const plan::ChartSpec* drawnSpecs[] = {&pair.Spec, pair.Labeled ? &*pair.Labeled : nullptr};
    pair.Fields = rowFields(drawnSpecs, t);
    if (pair.Labeled) {
      cards[c.section].HasLabels = true;
      anyLabels = true;
    }
  }

  shellData d;
  d.L = l;
  d.Quality = buildQuality(tables, l);
  if (page.Conclusion) {
    const plan::Conclusion& c = *page.Conclusion;
    // Any kind other than "insufficient" is shown as supported.
    const bool insufficient = c.Kind == "insufficient";
    d.Conclusion = conclusionData{
        .Heading = std::string(insufficient ? l.NoConclusion : l.Conclusion),
        .KindLabel = std::string(insufficient ? l.KindInsufficient : l.KindSupported),
        .Text = c.Text,
        .Statements = statementDataList(c.Statements, resultsByID, l),
    };
  }
  d.Registry = buildRegistryRows(opts.Registry, l);

  d.Title = pageTitle(opts.Title, page.Title);
  d.Lang = htmlLang(opts.Lang);
  d.Meta = opts.Meta ? &*opts.Meta : nullptr;
  d.SectionsLabel = l.sectionsLabel(static_cast<int64_t>(n));
  d.Overview = page.Overview;
  d.KPIs = buildKPIs(tables, l);
  d.AnyLabels = anyLabels;
  // Built before the cards are moved into their rows.
  d.TOC = buildTOC(cards, d.Quality, d.Conclusion ? &*d.Conclusion : nullptr, d.Registry, l);
  d.Rows = groupRows(std::move(cards), std::span<const bool>(full.get(), n));
  d.Provenance = opts.Provenance;
  d.Charts = pairs;
  auto html = executePage(d);
  // Errors of executePage get the "render: charts: " prefix.
  if (!html) return base::Unexpected(base::WithPrefix("render: charts: ", html.error()));
  return html;
}

std::string ErrorText(const base::Error& err) {
  const std::string& text = err.Message();
  // The prefix is added only once: a message already starting with "render: " is returned as is.
  if (text.starts_with("render: ")) return text;
  return "render: " + text;
}

}  // namespace orvinta::render
