#pragma once

// Package plan: the two documents that describe a report before it is
// rendered, and the one error in which every judge of them reports.
//
// The page plan (Page) is the full report: title, optional overview,
// sections that carry a heading, text, a chart and statements, and an
// optional conclusion. The brief plan (Brief) is a short page that answers
// one reader's question from computations of three kinds. Both are read with
// the strict JSON reader (ParsePage, ParseBrief) and written with the
// package's writer (jsonx::Marshal); a number inside a chart spec keeps its
// written text both ways.
//
// Every validator of the package collects its findings as Violation records
// into one ValidationErrors value and returns it as its error only when it
// holds at least one; AsValidationErrors recovers the list from an error.
//
// Number grounding holds the numbers of narrative text against computed
// results (HasCheckableNumbers, UnbackedNumbersIn).
//
// Everything here is a pure function of its arguments: no files, no state,
// no locks, except DowngradeCausalFacts, which edits its page in place. The
// package's compiled patterns and tables are built once and only read.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/fields.h"
#include "jsonx/value.h"
#include "parser/table.h"
#include "profile/profile.h"
#include "results/results.h"
#include "semantics/semantics.h"
#include "transform/spec_json.h"
#include "transform/transform.h"

namespace orvinta::plan {

// ---- Page plan ----

// A Vega-Lite spec of one view without data: member name to any JSON value.
// Values read from a document keep their number literals ("0.10" stays
// "0.10"); specs built in code may hold doubles and integers. Written in
// ascending byte order of the member names, at every depth.
using ChartSpec = std::map<std::string, jsonx::Value>;

// One chart: a spec and the transformation that computes its rows from the
// section's dataset.
struct Plan {
  // Absent (nullopt) only when a document gave no "spec" or null; ParsePage
  // refuses that, so a parsed page always has one. Written as null when absent.
  std::optional<ChartSpec> Spec;
  transform::Spec Transform;
};
constexpr auto JSONFields(jsonx::Tag<Plan>) {
  return jsonx::Fields(jsonx::Field("spec", &Plan::Spec),
                       jsonx::Field("transform", &Plan::Transform));
}

// The typed claim of a fact about one field of the cited result.
struct Claim {
  std::string Field;            // "value", "n_valid", "groups.A.share", ...
  std::string Compare;          // "eq", "ne", "gt", "gte", "lt", "lte", "positive", "negative"
  std::optional<double> Value;  // the asserted number; a given 0 is present
  std::string Unit;             // the field's unit; empty for counts
  friend bool operator==(const Claim&, const Claim&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Claim>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("field", &Claim::Field), Field("compare", &Claim::Compare),
                       Field("value", &Claim::Value, kOmitEmpty),
                       Field("unit", &Claim::Unit, kOmitEmpty));
}

struct Statement {
  std::string Text;
  std::string Confidence;  // "fact", "interpretation" or "assumption"
  std::string Alternatives;
  std::string Refutes;
  std::string Evidence;  // id of the computed result a fact cites
  std::optional<::orvinta::plan::Claim> Claim;
  friend bool operator==(const Statement&, const Statement&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Statement>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("text", &Statement::Text), Field("confidence", &Statement::Confidence),
                       Field("alternatives", &Statement::Alternatives, kOmitEmpty),
                       Field("refutes", &Statement::Refutes, kOmitEmpty),
                       Field("evidence", &Statement::Evidence, kOmitEmpty),
                       Field("claim", &Statement::Claim, kOmitEmpty));
}

struct Conclusion {
  std::string Kind;  // "conclusion" or "insufficient"
  std::string Text;
  std::vector<Statement> Statements;  // what the conclusion rests on
};
constexpr auto JSONFields(jsonx::Tag<Conclusion>) {
  using jsonx::Field;
  return jsonx::Fields(Field("kind", &Conclusion::Kind), Field("text", &Conclusion::Text),
                       Field("statements", &Conclusion::Statements, jsonx::kOmitEmpty));
}

struct Section {
  std::string Heading;
  std::string Text;
  std::string Dataset;  // the NamedTable the chart draws on; empty: the first
  std::optional<Plan> Chart;
  std::vector<Statement> Statements;

  // Filled by the run pipeline after it has aggregated the chart, read by the
  // renderer; never part of the JSON form (a document naming them is refused).
  std::optional<transform::Coverage> Coverage;  // present when the limit cut groups
  std::optional<transform::Sample> Sample;      // present when the transform filters
  int64_t NullRowsExcluded = 0;                 // rows left out for a null group key
};
constexpr auto JSONFields(jsonx::Tag<Section>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("heading", &Section::Heading), Field("text", &Section::Text, kOmitEmpty),
      Field("dataset", &Section::Dataset, kOmitEmpty), Field("chart", &Section::Chart, kOmitEmpty),
      Field("statements", &Section::Statements, kOmitEmpty));
}

struct Page {
  std::string Title;
  std::string Overview;  // one line under the title
  jsonx::List<Section> Sections;
  std::optional<::orvinta::plan::Conclusion> Conclusion;
};
constexpr auto JSONFields(jsonx::Tag<Page>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("title", &Page::Title), Field("overview", &Page::Overview, kOmitEmpty),
                       Field("sections", &Page::Sections, jsonx::kNullWhenEmpty),
                       Field("conclusion", &Page::Conclusion, kOmitEmpty));
}

// ---- Brief plan ----

// The only brief format version this program reads.
inline constexpr int64_t kBriefVersion = 1;

struct BriefThreshold {
  double Value = 0;  // from the reader's question; must be finite
  std::string Unit;  // must not be blank
  std::string Origin;
  friend bool operator==(const BriefThreshold&, const BriefThreshold&) = default;
};
constexpr auto JSONFields(jsonx::Tag<BriefThreshold>) {
  using jsonx::Field;
  return jsonx::Fields(Field("value", &BriefThreshold::Value), Field("unit", &BriefThreshold::Unit),
                       Field("origin", &BriefThreshold::Origin, jsonx::kOmitEmpty));
}

struct BriefComputation {
  std::string ID;                           // unique within the brief
  std::string Op;                           // "threshold_step", "ratio_of_sums" or "rank_table"
  jsonx::List<std::string> Columns;         // in the order the op defines
  std::optional<BriefThreshold> Threshold;  // threshold_step only
  std::string Sort;                         // rank_table only: "asc" or "desc"
  int64_t Limit = 0;                        // rank_table only; 0 means no limit
  friend bool operator==(const BriefComputation&, const BriefComputation&) = default;
};
constexpr auto JSONFields(jsonx::Tag<BriefComputation>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("id", &BriefComputation::ID), Field("op", &BriefComputation::Op),
                       Field("columns", &BriefComputation::Columns, jsonx::kNullWhenEmpty),
                       Field("threshold", &BriefComputation::Threshold, kOmitEmpty),
                       Field("sort", &BriefComputation::Sort, kOmitEmpty),
                       Field("limit", &BriefComputation::Limit, kOmitEmpty));
}

// A computed field: a field path into one computation's result.
struct BriefFieldRef {
  std::string Computation;  // a computation id
  std::string Field;        // a field path (ValidBriefFieldPath)
  friend bool operator==(const BriefFieldRef&, const BriefFieldRef&) = default;
};
constexpr auto JSONFields(jsonx::Tag<BriefFieldRef>) {
  return jsonx::Fields(jsonx::Field("computation", &BriefFieldRef::Computation),
                       jsonx::Field("field", &BriefFieldRef::Field));
}

// A second computed field shown beside the answer; the reference's keys sit
// at the compare object's own level.
struct BriefCompare : BriefFieldRef {
  std::string Label;
  friend bool operator==(const BriefCompare&, const BriefCompare&) = default;
};
constexpr auto JSONFields(jsonx::Tag<BriefCompare>) {
  return jsonx::Fields(jsonx::EmbedBase<BriefFieldRef>(),
                       jsonx::Field("label", &BriefCompare::Label, jsonx::kOmitEmpty));
}

// Numerator and denominator behind the answer.
struct BriefBase {
  BriefFieldRef Numerator;
  BriefFieldRef Denominator;
  friend bool operator==(const BriefBase&, const BriefBase&) = default;
};
constexpr auto JSONFields(jsonx::Tag<BriefBase>) {
  return jsonx::Fields(jsonx::Field("numerator", &BriefBase::Numerator),
                       jsonx::Field("denominator", &BriefBase::Denominator));
}

struct BriefAnswer {
  std::string Label;
  std::string Unit;
  BriefFieldRef Value;
  std::optional<BriefCompare> Compare;
  std::optional<BriefBase> Base;
  std::string Note;
  friend bool operator==(const BriefAnswer&, const BriefAnswer&) = default;
};
constexpr auto JSONFields(jsonx::Tag<BriefAnswer>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("label", &BriefAnswer::Label), Field("unit", &BriefAnswer::Unit, kOmitEmpty),
      Field("value", &BriefAnswer::Value), Field("compare", &BriefAnswer::Compare, kOmitEmpty),
      Field("base", &BriefAnswer::Base, kOmitEmpty), Field("note", &BriefAnswer::Note, kOmitEmpty));
}

struct BriefBlock {
  std::string Kind;         // "chart", "table" or "text"
  std::string Computation;  // the computation a chart or table block shows
  std::string Title;
  std::string Text;  // the text of a text block
  friend bool operator==(const BriefBlock&, const BriefBlock&) = default;
};
constexpr auto JSONFields(jsonx::Tag<BriefBlock>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("kind", &BriefBlock::Kind), Field("computation", &BriefBlock::Computation, kOmitEmpty),
      Field("title", &BriefBlock::Title, kOmitEmpty), Field("text", &BriefBlock::Text, kOmitEmpty));
}

struct Brief {
  int64_t BriefVersion = 0;  // kBriefVersion is the only valid value
  std::string Lang;
  std::string Question;  // verbatim; the page's title
  jsonx::List<BriefComputation> Computations;
  std::map<std::string, std::string> Units;  // column name to unit
  std::optional<BriefAnswer> Answer;
  jsonx::List<BriefBlock> Blocks;  // rendered in this order
  std::string Limitation;
  friend bool operator==(const Brief&, const Brief&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Brief>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("brief_version", &Brief::BriefVersion), Field("lang", &Brief::Lang, kOmitEmpty),
      Field("question", &Brief::Question, kOmitEmpty),
      Field("computations", &Brief::Computations, jsonx::kNullWhenEmpty),
      Field("units", &Brief::Units, kOmitEmpty), Field("answer", &Brief::Answer, kOmitEmpty),
      Field("blocks", &Brief::Blocks, jsonx::kNullWhenEmpty),
      Field("limitation", &Brief::Limitation, kOmitEmpty));
}

// ---- Violations ----

// One broken rule. Path is JSON-style from "$" ("$.computations[2].threshold.unit",
// "$.units.price"), relative to the chart for chart violations; may be empty.
struct Violation {
  std::string Rule;  // "brief-op", "section-limit", ...
  std::string Path;
  std::string Msg;  // what is wrong and, mostly after an em dash, the fix
  friend bool operator==(const Violation&, const Violation&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Violation>) {
  return jsonx::Fields(jsonx::Field("rule", &Violation::Rule),
                       jsonx::Field("path", &Violation::Path, jsonx::kOmitEmpty),
                       jsonx::Field("msg", &Violation::Msg));
}

// Every violation of one validation run, in the order found. A validator
// builds a fresh value per call, appends to it and returns Result().
struct ValidationErrors {
  std::vector<Violation> Violations;

  void Add(std::string rule, std::string path, std::string msg) {
    Violations.push_back(Violation{std::move(rule), std::move(path), std::move(msg)});
  }
  bool Empty() const noexcept { return Violations.empty(); }

  // The text of the list:
  //   none:    "plan: no violations"
  //   one:     "plan: <rule>: <path>: <msg>" ("plan: <rule>: <msg>" without a path)
  //   several: "plan: multiple violations:" then "\n  - <rule> <path>: <msg>"
  //            ("\n  - <rule>: <msg>" without a path) per violation, no final
  //            line break.
  std::string Error() const;

  // This list as an error whose message is Error() and from which
  // AsValidationErrors recovers a copy of the list.
  base::Error AsError() const;

  // No error when the list is empty, else AsError().
  base::Expected<void> Result() const;

  friend bool operator==(const ValidationErrors&, const ValidationErrors&) = default;
};
constexpr auto JSONFields(jsonx::Tag<ValidationErrors>) {
  return jsonx::Fields(jsonx::Field("violations", &ValidationErrors::Violations));
}

// The ValidationErrors carried by err or by any error in its chain of wrapped
// causes (the first found, depth first); nothing when there is none.
std::optional<ValidationErrors> AsValidationErrors(const base::Error& err);

// ---- Inputs of page validation and rendering ----

// A dataset handed to validation and rendering. No JSON form.
struct NamedTable {
  std::string Name;  // what a section's "dataset" refers to
  parser::Table Table;
  std::optional<semantics::Roles> Roles;            // absent: derived where needed
  std::shared_ptr<const profile::Profile> Profile;  // null: the consumer profiles the table
};

// How strictly a page is judged. No JSON form.
struct PageRules {
  // The default visualization track: no statements and no conclusion.
  bool VisualizationOnly = false;
  // The conclusion kind the findings phase reached; "insufficient" forbids a
  // page conclusion of kind "conclusion".
  std::string FindingsKind;
  // Result id to computed result. Absent: no registry checks at all; present
  // but empty: no fact can be backed.
  std::optional<std::map<std::string, results::Result>> Evidence;
  // The report language; "ru" selects the Russian causality caveat.
  std::string Lang;
};

// ---- Readers ----

// Whether the document is marked as a brief plan: it decodes leniently (other
// keys ignored, repeated keys allowed, the key matched without regard to
// letter case) as one JSON object, or null, whose "brief_version" is an
// integer literal within the 64-bit range. The version itself is not judged.
// Never fails; any decode failure or a value after the root gives false.
bool DetectBrief(std::string_view document);

// The brief plan of a document, read strictly (repeated keys, undeclared keys
// and values after the root are errors). Checks nothing else: structure and
// binding are ValidateBriefStructure's and BindBrief's. Errors: "plan: " +
// the reader's message, the reader's error wrapped.
base::Expected<Brief> ParseBrief(std::string_view document);

// The page plan of a model reply, read strictly, then checked for shape; the
// first failure is the error:
//   "plan: " + the reader's message (wrapped);
//   "plan: \"sections\" must be a non-empty array";
//   "plan: sections[i].chart.spec must be an object" (a chart without spec);
//   "plan: sections[i] must have either a chart or text/statements".
base::Expected<Page> ParsePage(std::string_view document);

// ---- Brief validation and binding ----

// No error when the brief is structurally valid (version, purpose, ids, the
// op catalog with its columns and options, answer references, block kinds),
// else a ValidationErrors holding every violation found.
base::Expected<void> ValidateBriefStructure(const Brief& brief);

// No error when the brief fits the table (columns exist with the op's types
// and can be cited in field paths; units name columns and agree with the
// threshold), else a ValidationErrors. Reads only the table's columns. Meant
// for a brief whose structure passed.
base::Expected<void> BindBrief(const parser::Table& table, const Brief& brief);

// Whether text is a brief field path: segments separated by ".", each a
// Unicode letter followed by letters, decimal digits, "-" and "_", optionally
// ending in one "[digits]" index ("rows[12].Team_name", "доля").
bool ValidBriefFieldPath(std::string_view text);

// ---- Number grounding ----

// The numbers of a text that no result backs: up to kMaxShownNumbers texts in
// order of first appearance, and the count of further distinct ones.
struct Unbacked {
  std::vector<std::string> Shown;
  int More = 0;
  bool Empty() const noexcept { return Shown.empty() && More == 0; }
  friend bool operator==(const Unbacked&, const Unbacked&) = default;
};
inline constexpr int kMaxShownNumbers = 3;

// True when the text holds a number that is not a bare year (1900 to 2100
// written as four digits). Locale-free; text is UTF-8.
bool HasCheckableNumbers(std::string_view text);

// The numbers of text that the numbers of all the given results together do
// not back. An empty list backs nothing but bare years.
Unbacked UnbackedNumbersIn(std::string_view text, std::span<const results::Result> results);

// ---- Chart and page validation ----

// The mark of a chart spec: "mark" when it is a text, else the "type" of a
// "mark" object when that is a text, else empty.
std::string MarkName(const ChartSpec& spec);

// True for "bar", "point", "line", "area" and "arc".
bool AllowedMark(std::string_view mark);

// A chart's transform block as its validation ran it, for a caller that
// would otherwise run the same block on the same table again: the table it
// ran on (a copy sharing the storage), the block as it ran (its filter
// numbers normalised) and the output.
struct ChartAggregate {
  parser::Table Source;
  transform::Spec Spec;
  transform::DetailedOutput Output;
};

// Validates one chart for one dataset. Roles may be absent (null; an empty map
// counts as given), then they are derived from the profile, or from a profile
// of the table when that is absent too. No error when the chart passes; a
// ValidationErrors with paths relative to the chart; or a plain error when
// the chart cannot be judged at all. aggregate, when given, receives the
// transform block's run whenever the block ran without error (also when the
// chart fails other checks), and is reset otherwise.
base::Expected<void> ValidateWithRoles(const parser::Table& table, const Plan& chart,
                                       const semantics::Roles* roles,
                                       const profile::Profile* profile,
                                       std::optional<ChartAggregate>* aggregate = nullptr);

// Most sections of a page and most runes of its title.
inline constexpr size_t kMaxSections = 20;
inline constexpr size_t kMaxTitleRunes = 200;

// The causal wording that page validation refuses in a narrative text (the
// page title, the overview, a section heading or text), or empty when the
// text has none.
std::string CausalWording(std::string_view text);

// Judges a whole page against its datasets and the strictness of its track.
// No error when it passes, else one ValidationErrors with every violation in
// the order found; never fails otherwise. The charts are validated
// concurrently (base::ParallelFor); the verdict does not depend on the
// thread count. aggregates, when given, receives one entry per section: the
// run of the chart's transform block where the chart was validated and its
// block ran, else nothing.
base::Expected<void> ValidatePageInTrack(
    const Page& page, std::span<const NamedTable> tables, const PageRules& rules,
    std::vector<std::optional<ChartAggregate>>* aggregates = nullptr);

// Turns every otherwise backed "fact" with causal wording into an
// "interpretation" without claim, the causality caveat of rules.Lang added to
// its alternatives. Does nothing without rules.Evidence. Returns how many
// statements changed.
int DowngradeCausalFacts(Page& page, const PageRules& rules);

}  // namespace orvinta::plan
