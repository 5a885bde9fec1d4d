#pragma once

// The records of a page as the template reads them, the steps of page
// assembly that the report page and the brief page share, the charts JSON
// and the page template itself.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/value.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/brief.h"
#include "render/internal/content.h"
#include "render/internal/kpis.h"
#include "render/internal/labels.h"
#include "render/page.h"
#include "render/render.h"

namespace orvinta::render {

// ---- Records ----

// One chart as the page script reads it: the container id, the finished
// spec, its variant with value labels, and its rows.
struct chartPair {
  std::string ID;  // "vis-<n>"
  plan::ChartSpec Spec;
  std::optional<plan::ChartSpec> Labeled;
  // The rows: those of Data written as rowObjects gives them, with the
  // columns that Fields marks (parallel to Data's columns), or, when Data
  // is null, the objects of DataRows as they are. Data must outlive the
  // encoding.
  const parser::Table* Data = nullptr;
  std::vector<bool> Fields;
  std::vector<jsonx::Value> DataRows;
};

// One section card.
struct sectionData {
  std::string Anchor;  // "sec-<i>"
  std::string Heading;
  std::string Text;
  statementsBlock Statements;
  bool HasChart = false;
  std::string ChartID;
  bool HasLabels = false;  // the chart has a labelled variant: the card gets its own toggle
  std::string RowsLabel;   // the line above the chart
  std::string CutLabel;    // the line describing the cut; may be empty
  std::optional<valuesTable> Values;
  const BriefTable* Table = nullptr;  // brief page only: the block's table
  std::string ChartNote;              // the line under the chart; may be empty
};

// One link of the contents.
struct tocEntry {
  std::string Anchor;
  std::string Label;
  friend bool operator==(const tocEntry&, const tocEntry&) = default;
};

// The conclusion card.
struct conclusionData {
  std::string Heading;
  std::string KindLabel;
  std::string Text;
  statementsBlock Statements;
};

// The header parts of a brief page.
struct briefShell {
  const BriefHero* Hero = nullptr;  // none: no answer block
  std::string Limitation;
  std::string Question;
};

// Everything the page template shows. The library texts and the charts
// JSON are trusted script and go into the page unescaped; every other text
// is escaped for where it stands.
struct shellData {
  std::string Title;
  std::string Lang;  // the document language code
  const RunMeta* Meta = nullptr;
  labels L;
  std::string SectionsLabel;
  std::string Overview;
  std::vector<kpiData> KPIs;
  bool AnyLabels = false;
  std::vector<tocEntry> TOC;
  std::vector<std::vector<sectionData>> Rows;
  std::vector<qualityDataset> Quality;
  std::optional<conclusionData> Conclusion;
  std::vector<registryRow> Registry;
  std::span<const ProvenanceDataset> Provenance;
  std::string_view VegaJS;
  std::string_view VegaLiteJS;
  std::string_view VegaEmbedJS;
  std::span<const chartPair> Charts;  // written into the page as its charts JSON
  std::string_view VegaVersion;
  std::string_view VegaLiteVersion;
  std::string_view VegaEmbedVersion;
  const briefShell* Brief = nullptr;  // brief page only
};

// ---- Assembly steps ----

// The options' title, else the plan's, else "Orvinta".
std::string pageTitle(std::string_view optionsTitle, std::string_view planTitle);

// Whether a card takes the whole width of a row: a card without a drawn
// chart (spec null), a horizontal bar chart, a table of 20 rows or more, or
// a discrete x or y field whose longest value has 24 code points or more.
inline constexpr size_t kFullWidthRows = 20;
inline constexpr size_t kFullWidthLabelRunes = 24;
bool layoutFull(const parser::Table& table, const plan::ChartSpec* spec);

// The cards in rows of one or two, in order: a full-width card is a row of
// its own (closing a pending card first); two cards that may share form a
// row. full is parallel to cards.
std::vector<std::vector<sectionData>> groupRows(std::vector<sectionData> cards,
                                                std::span<const bool> full);

// The contents: none for fewer than kMinTOCCards cards, else one entry per
// card, then the data-quality, conclusion and registry entries when those
// cards exist.
inline constexpr size_t kMinTOCCards = 3;
std::vector<tocEntry> buildTOC(std::span<const sectionData> cards,
                               std::span<const qualityDataset> quality,
                               const conclusionData* conclusion,
                               std::span<const registryRow> registry, const labels& l);

// ---- Charts JSON ----

// Appends the rows of t as a JSON array of objects, one per row, each
// mapping the data key of every column that fields marks (its name, or a
// stand-in for a name holding a backslash: dataKeys) to its cell: null, a
// number, a boolean or a text. fields is parallel to the columns; a chart's
// rows carry the columns its specs read (rowFields), and the values table
// shows the whole table. The specs refer to these members by escaped field
// references (vlfield::Escape), which the chart library reads as one flat
// member name. Members in ascending byte order of the keys. Fails on a NaN
// or an infinity in a column written ("json: unsupported value: NaN"); out
// then ends in a partly written row.
base::Expected<void> rowObjects(std::string& out, const parser::Table& t,
                                const std::vector<bool>& fields);

// Appends the compact JSON of the charts: members in ascending byte order,
// numbers in the shortest form that reads back (literals of a plan as
// written), and "<", ">", "&", U+2028 and U+2029 as Unicode escapes, so
// that the text can stand inside a script element. "[]" for no charts.
// Fails on a NaN or an infinity, or a literal beyond the double range, in a
// spec or a row; out then ends in a partly written chart.
base::Expected<void> encodeCharts(std::string& out, std::span<const chartPair> charts);

// About the bytes encodeCharts appends, judged from the first rows of each
// chart: the page reserves them beside the rest, so that it holds its rows
// once, however many they are, rather than once more in a text of their own.
size_t chartsBytesGuess(std::span<const chartPair> charts);

// ---- Versions ----

// The versions text: trimmed, split at line feeds, each line trimmed and cut
// at its first "="; lines without "=" are skipped, a later name wins.
std::map<std::string, std::string> parseVersions(std::string_view text);

// ---- The page template ----

// The document of one page record, with the embedded chart libraries and
// their versions filled in here for every kind of page, and the record's
// charts written as the charts JSON (encodeCharts). The charts JSON stands
// alone in a data block of this id, before the page script, which the last
// script element calls with the parsed charts. Fails only where the charts
// JSON cannot be encoded, with encodeCharts' error.
inline constexpr std::string_view kChartsBlockID = "charts-data";
base::Expected<std::string> executePage(shellData& d);

// Escaping for the places texts take in the markup. Invalid UTF-8 bytes and
// NUL become U+FFFD everywhere.
// Element text: "&", "<" and ">" as character references.
void appendHTMLText(std::string& out, std::string_view s);
// A double-quoted attribute value: also '"' and "'".
void appendHTMLAttr(std::string& out, std::string_view s);
// The fragment of an in-page link: every byte outside the unreserved set
// of URLs percent-encoded, then escaped as an attribute value.
void appendFragmentAttr(std::string& out, std::string_view s);

}  // namespace orvinta::render
