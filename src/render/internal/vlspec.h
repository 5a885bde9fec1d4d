#pragma once

// The steps that finish a chart spec for the page.
//
// Per chart, in this order: ensureTooltip, ensureRankedAxis,
// normalizeSinglePoint and EnsureAxisUnits (render.h); allMeasuresNull
// decides before them whether the chart is drawn at all, and
// discreteChannelField and maxColumnRunes serve the card-width decision.
// Then, over the whole page, harmonizeColors, and per chart
// canonicalizeSpec, chooseRenderer and labeledSpec, and last titleFields,
// fitLongTitles and keyFields on the spec and on its labelled variant;
// rowFields then tells which columns the chart's rows carry.
//
// Specs are copied on write: a step never modifies the spec it is given or
// any value inside it. A step that changes nothing hands back a spec whose
// members are the very values it was given (jsonx::Value::Same); a step that
// changes something shares every top-level member it did not touch and
// builds new values for the ones it did. The tables are the sections'
// aggregated tables. None of the steps fails; all are pure functions and may
// run concurrently over shared specs and tables.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/value.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "transform/transform.h"

namespace orvinta::render {

// ---- Per chart ----

// Adds a hover tooltip naming the fields of theta, x, y and color (each
// field once, in that order, with the channel's own title and type) unless
// the encoding already has a "tooltip" member, even a null one. An entry
// without a title of its channel is titled with the column name the field
// refers to: the field itself, or the name it is the escaped reference of.
plan::ChartSpec ensureTooltip(const plan::ChartSpec& spec, const parser::Table& table);

// Keeps the row order of a sorted transform on the discrete axis: on a bar
// chart the first of x and y, on an arc chart color, whose field (unescaped)
// names a column that is not a number column gets "sort": null; a shorthand
// channel becomes an object with its field, a nominal or temporal type and
// that sort. An existing "sort" member disqualifies a channel.
plan::ChartSpec ensureRankedAxis(const plan::ChartSpec& spec, const transform::Spec& transform,
                                 const parser::Table& table);

// A line or area chart over a one-row table is drawn as a point: the mark
// text becomes "point", a mark object gets "type": "point".
plan::ChartSpec normalizeSinglePoint(const plan::ChartSpec& spec, const parser::Table& table);

// True when the chart would have nothing to draw: at least one measure of
// x, y and theta names a column of the table, and none of them has a cell
// that is a finite number or not a number at all.
bool allMeasuresNull(const plan::ChartSpec& spec, const parser::Table& table);

// The first field of the given channels, in their order, that names a
// column of the table other than a number column, byte for byte.
struct fieldFound {
  std::string field;
  bool found = false;
};
fieldFound discreteChannelField(const plan::ChartSpec& spec,
                                std::span<const std::string_view> channels,
                                const parser::Table& table);

// The most code points among the text cells of the first column of that
// name (an invalid byte counts as one); 0 when there is no such column or it
// holds no text.
size_t maxColumnRunes(const parser::Table& table, std::string_view column);

// ---- Page-wide ----

// The chart colours, in the order categories receive them.
inline constexpr std::array<std::string_view, 10> chartPalette = {
    "#176b57", "#3a7ca5", "#d97706", "#b45309", "#7c3aed",
    "#0f766e", "#be123c", "#475569", "#65a30d", "#64748b",
};

// A domain of more values than this is left to the chart library's colours.
inline constexpr size_t kMaxHarmonizedDomain = chartPalette.size();

// Gives one colour per category to every chart that colours by the same
// nominal field (at least two charts, no "scale" of their own): the domain
// is collected from the tables of all sections in section order, then row
// order, and the scale maps its values to the palette in order. specs and
// tables are indexed by section; an absent spec is a section without a
// drawn chart. Entries of specs are replaced, never modified.
void harmonizeColors(std::span<std::optional<plan::ChartSpec>> specs,
                     std::span<const parser::Table> tables);

// A text that identifies a cell by kind and content: "b:true", "b:false",
// "f:" and the shortest plain decimal digits of a number, "s:" and a text;
// a null cell gives "n:". So the number 1 and the text "1" differ.
std::string domainKey(const parser::Cell& cell);

// domainKey(a) == domainKey(b), without making texts: how harmonizeColors
// tells domain values apart row by row.
bool sameDomainValue(const parser::Cell& a, const parser::Cell& b) noexcept;

// Writes every field reference of the encoding that is a column name of the
// table needing escaping in its escaped form: shorthand channels, the
// fields of channel objects and of their sort objects, and the fields of a
// tooltip list. Nothing outside the encoding is touched.
plan::ChartSpec canonicalizeSpec(const plan::ChartSpec& spec, const parser::Table& table);

// Charts of more rows than this draw on canvas: the SVG renderer makes one
// element per mark, and a browser takes seconds to lay out a hundred
// thousand of them.
inline constexpr size_t kCanvasRows = 1000;

// A chart of more than kCanvasRows rows asks the page's embedding for the
// canvas renderer ("usermeta" "embedOptions" "renderer", which the chart
// library reads from the spec) and switches the per-mark descriptions off
// ("config" "aria" false, unless the spec sets "aria" itself), which only the
// SVG renderer shows. Smaller charts are handed back as they are.
plan::ChartSpec chooseRenderer(const plan::ChartSpec& spec, const parser::Table& table);

// Gives every title the page shows the text as written. A channel object
// (in the encoding and in the encoding of each layer, tooltip entries
// included) that has no "title" and refers to a column by its escaped name,
// or to a column whose data key differs from its name (dataKeys), gets the
// column's name as its title, where the chart library would show the
// escaped reference or the key. The library also quotes titles into the
// expressions of tooltips and mark descriptions escaping only double quotes:
// a title holding a backslash or a line break is written with those escaped
// for the expressions, and its axis or legend, unless it has a title of its
// own or is switched off, gets the title as written. Apply it once, as the
// last step: its output is not its own input.
plan::ChartSpec titleFields(const plan::ChartSpec& spec, const parser::Table& table);

// Titles of more code points than this may be wider than the plot.
inline constexpr size_t kLongTitleRunes = 60;

// Keeps long titles from squeezing the plot: the chart library makes room
// for a title's whole width beside the plot, down to a plot of no width. An
// x or y channel whose axis title (the axis's, else the channel's, else its
// field) has more than kLongTitleRunes code points gets the axis
// "titleLimit" of the plot's width or height, and a chart title that long
// the "config" "title" "limit" of the plot's width, both as expressions;
// an axis or title with a limit of its own, or an axis switched off, is left
// alone. In the encoding and in the encoding of each layer.
plan::ChartSpec fitLongTitles(const plan::ChartSpec& spec);

// Stand in for a backslash (U+29F5, the reverse solidus operator) and for a
// line break, line or paragraph separator (U+2424, the symbol for newline)
// of a column name in the key of its cells in the chart data rows.
inline constexpr std::string_view kBackslashStandIn = "\u29F5";
inline constexpr std::string_view kLineBreakStandIn = "\u2424";

// The member name of each column's cells in the chart data rows, in column
// order: the column name, except for a name that the chart library cannot
// find. It writes the field references of its scale domains with the other
// escapes of vlfield::Escape kept but each escaping backslash dropped, and
// those of its tooltips quoted as they stand, where a line break ends the
// text; so a member name with a backslash, a line break (CR or LF) or a
// line or paragraph separator is never found. Such a column is keyed by its
// name with the stand-ins in their place, kBackslashStandIn repeated at the
// end until the key is no other column's key.
std::vector<std::string> dataKeys(const parser::Table& table);

// Rewrites every escaped field reference (as canonicalizeSpec writes it, in
// the encoding and in the encoding of each layer; a name that needs no
// escaping is its own reference) of a column whose data key differs from
// its name into the escaped reference of the key. Apply it
// after every step that finds columns by their escaped names.
plan::ChartSpec keyFields(const plan::ChartSpec& spec, const parser::Table& table);

// The name of the chart's rows in the chart library: the page script hands
// them over as the dataset of this name.
inline constexpr std::string_view kRowsDataset = "source";

// Which columns of the table a chart reads from its rows, parallel to the
// columns: those whose data key (dataKeys) or name a text of one of the
// specs (the finished spec and its labelled variant, as the page holds them)
// may name.
// Every text is taken for a field reference, wherever it stands: itself,
// unescaped, the first member of its access path and the path read flat;
// and for an expression: the members it reads as datum.name or
// datum["name"]. Every column is read when a text reads the datum any
// other way or names the dataset kRowsDataset in quotes, or a tooltip asks
// for "content": "data" (all the row's members). A column no text names is
// not read by the library: rows without it draw the same chart.
std::vector<bool> rowFields(std::span<const plan::ChartSpec* const> specs,
                            const parser::Table& table);

// The channel whose values are written on the marks: the first of theta, y
// and x that is quantitative with a field (or a shorthand naming a number
// column by its escaped name).
struct valueChannelDef {
  std::string name;  // "theta", "y" or "x"
  jsonx::Value def;  // the channel as the encoding holds it
};
std::optional<valueChannelDef> valueChannel(const jsonx::Value& encoding,
                                            const parser::Table& table);

// The variant of a canonical spec with its values written on the marks: a
// layer of the chart itself and a layer of text marks in the label colour,
// or nothing when the chart has no value channel. Where the chart stacks its
// value channel (an arc always, a bar or area split by its colour, or an
// explicit stack), the text layer stacks it the same way, in the same order
// and grouping, and puts each label inside the end of its segment, so that
// it sits on its own mark.
std::optional<plan::ChartSpec> labeledSpec(const plan::ChartSpec& spec, const parser::Table& table);

// The d3 number format of the labels of a field: ",.0f" when every number
// of its column (found by escaped name) is whole, ".4~g" otherwise, and the
// empty text for no column, no number or a cell that is not a number.
std::string labelNumberFormat(const parser::Table& table, std::string_view field);

}  // namespace orvinta::render
