#pragma once

// The replies of the model phases and what the page phase is handed.
//
// Every record here is read strictly from one model reply (jsonx::Unmarshal:
// repeated keys, undeclared keys and trailing values are errors) and, once the
// phase's checks passed, holds the normalised values; the later phases send
// it back to the model as compact JSON through the same field tables. A list
// that may be absent from a reply is an optional list: absent or null is
// written as null, an empty list as [].
//
// The phase methods themselves are members of Client (client.h).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/fields.h"
#include "plan/plan.h"
#include "results/results.h"
#include "transform/spec_json.h"
#include "transform/transform.h"

namespace orvinta::llm {

// ---- Visualization brief ----

// A human name for the rows, objects or events of the data.
struct GlossaryTerm {
  std::string Term{};
  std::string Meaning{};
  friend bool operator==(const GlossaryTerm&, const GlossaryTerm&) = default;
};
constexpr auto JSONFields(jsonx::Tag<GlossaryTerm>) {
  return jsonx::Fields(jsonx::Field("term", &GlossaryTerm::Term),
                       jsonx::Field("meaning", &GlossaryTerm::Meaning));
}

// The visual role of one column: "category", "number", "date", "boolean",
// "identifier", "text" or "constant".
struct FieldRole {
  std::string Field{};
  std::string Role{};
  std::string Note{};
  friend bool operator==(const FieldRole&, const FieldRole&) = default;
};
constexpr auto JSONFields(jsonx::Tag<FieldRole>) {
  return jsonx::Fields(jsonx::Field("field", &FieldRole::Field),
                       jsonx::Field("role", &FieldRole::Role),
                       jsonx::Field("note", &FieldRole::Note, jsonx::kOmitEmpty));
}

// How a quality problem that would distort a chart is shown.
struct DisplayRule {
  std::string Issue{};
  std::string Rule{};
  friend bool operator==(const DisplayRule&, const DisplayRule&) = default;
};
constexpr auto JSONFields(jsonx::Tag<DisplayRule>) {
  return jsonx::Fields(jsonx::Field("issue", &DisplayRule::Issue),
                       jsonx::Field("rule", &DisplayRule::Rule));
}

// The plan for one chart angle, or the reason it is skipped.
struct AnglePlan {
  std::string Angle{};  // "volume", "composition", "time", "groups", ...
  std::string Plan{};
  bool Skipped = false;
  friend bool operator==(const AnglePlan&, const AnglePlan&) = default;
};
constexpr auto JSONFields(jsonx::Tag<AnglePlan>) {
  return jsonx::Fields(jsonx::Field("angle", &AnglePlan::Angle),
                       jsonx::Field("plan", &AnglePlan::Plan),
                       jsonx::Field("skipped", &AnglePlan::Skipped, jsonx::kOmitEmpty));
}

// The preparation brief of the visualization track.
struct VizBrief {
  std::string Domain{};  // the likely domain with its signs
  std::optional<std::vector<GlossaryTerm>> Glossary{};
  std::vector<FieldRole> Fields{};  // one per column of every dataset
  std::optional<std::vector<DisplayRule>> Display{};
  std::vector<AnglePlan> Angles{};
  friend bool operator==(const VizBrief&, const VizBrief&) = default;
};
constexpr auto JSONFields(jsonx::Tag<VizBrief>) {
  return jsonx::Fields(
      jsonx::Field("domain", &VizBrief::Domain), jsonx::Field("glossary", &VizBrief::Glossary),
      jsonx::Field("fields", &VizBrief::Fields), jsonx::Field("display", &VizBrief::Display),
      jsonx::Field("angles", &VizBrief::Angles));
}

// ---- Analysis brief ----

// A version of the data's domain and the independent signs behind it.
struct DomainVersion {
  std::string Guess{};
  std::vector<std::string> Evidence{};  // 2 to 8 signs
  friend bool operator==(const DomainVersion&, const DomainVersion&) = default;
};
constexpr auto JSONFields(jsonx::Tag<DomainVersion>) {
  return jsonx::Fields(jsonx::Field("guess", &DomainVersion::Guess),
                       jsonx::Field("evidence", &DomainVersion::Evidence, jsonx::kNullWhenEmpty));
}

// The questions the analysis poses itself; 1 to 8 in each list.
struct Questions {
  std::vector<std::string> Basic{};
  std::vector<std::string> Domain{};
  std::vector<std::string> Turning{};
  friend bool operator==(const Questions&, const Questions&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Questions>) {
  return jsonx::Fields(jsonx::Field("basic", &Questions::Basic, jsonx::kNullWhenEmpty),
                       jsonx::Field("domain", &Questions::Domain, jsonx::kNullWhenEmpty),
                       jsonx::Field("turning", &Questions::Turning, jsonx::kNullWhenEmpty));
}

// One suspected quality problem. Kind is "missing", "duplicates", "outliers",
// "consistency", "coverage" or "other".
struct QualityFinding {
  std::string Finding{};
  std::string Kind{};
  friend bool operator==(const QualityFinding&, const QualityFinding&) = default;
};
constexpr auto JSONFields(jsonx::Tag<QualityFinding>) {
  return jsonx::Fields(jsonx::Field("finding", &QualityFinding::Finding),
                       jsonx::Field("kind", &QualityFinding::Kind));
}

// The identification of the data on the analysis track.
struct AnalysisBrief {
  DomainVersion Domain{};
  std::string Source{};   // the likely origin; may be empty
  std::string Process{};  // the event one row represents; may be empty
  ::orvinta::llm::Questions Questions{};
  std::optional<std::vector<std::string>> Unknowable{};  // at most 8
  std::optional<std::vector<QualityFinding>> Quality{};  // at most 12
  friend bool operator==(const AnalysisBrief&, const AnalysisBrief&) = default;
};
constexpr auto JSONFields(jsonx::Tag<AnalysisBrief>) {
  return jsonx::Fields(jsonx::Field("domain", &AnalysisBrief::Domain),
                       jsonx::Field("source", &AnalysisBrief::Source),
                       jsonx::Field("process", &AnalysisBrief::Process),
                       jsonx::Field("questions", &AnalysisBrief::Questions),
                       jsonx::Field("unknowable", &AnalysisBrief::Unknowable),
                       jsonx::Field("quality", &AnalysisBrief::Quality));
}

// ---- Analysis plan ----

// One computation the model asks for, tied to one dataset. The texts are kept
// as sent, except ID, which is trimmed.
struct AnalysisPlanItem {
  std::string ID{};
  std::string Dataset{};
  std::string Op{};
  std::vector<std::string> Columns{};
  std::string Question{};
  std::string Agg{};    // group_stat and period_stat only
  std::string Grain{};  // period_stat only
  // Rows to keep before computing; its numbers are doubles once checked.
  std::optional<transform::Filter> Filter{};
};
constexpr auto JSONFields(jsonx::Tag<AnalysisPlanItem>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("id", &AnalysisPlanItem::ID), Field("dataset", &AnalysisPlanItem::Dataset),
      Field("op", &AnalysisPlanItem::Op), Field("columns", &AnalysisPlanItem::Columns),
      Field("question", &AnalysisPlanItem::Question),
      Field("agg", &AnalysisPlanItem::Agg, kOmitEmpty),
      Field("grain", &AnalysisPlanItem::Grain, kOmitEmpty),
      Field("filter", &AnalysisPlanItem::Filter, kOmitEmpty));
}

// The computations of the analysis track, at most 12, in plan order.
struct AnalysisPlan {
  std::vector<AnalysisPlanItem> Items{};
};
constexpr auto JSONFields(jsonx::Tag<AnalysisPlan>) {
  return jsonx::Fields(jsonx::Field("analyses", &AnalysisPlan::Items));
}

// ---- Findings ----

// One fact seen through one lens; a fact with a number cites the result it
// repeats.
struct Observation {
  std::string Lens{};
  std::string Fact{};
  std::string Evidence{};  // a result id; may be empty
  friend bool operator==(const Observation&, const Observation&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Observation>) {
  return jsonx::Fields(jsonx::Field("lens", &Observation::Lens),
                       jsonx::Field("fact", &Observation::Fact),
                       jsonx::Field("evidence", &Observation::Evidence, jsonx::kOmitEmpty));
}

// A hypothesis tested against the registry. Status is "supported", "refuted"
// or "unresolved".
struct Hypothesis {
  std::string Statement{};
  std::string Status{};
  std::optional<std::vector<std::string>> Evidence{};  // result ids, as sent
  std::string Detail{};
  friend bool operator==(const Hypothesis&, const Hypothesis&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Hypothesis>) {
  return jsonx::Fields(jsonx::Field("statement", &Hypothesis::Statement),
                       jsonx::Field("status", &Hypothesis::Status),
                       jsonx::Field("evidence", &Hypothesis::Evidence),
                       jsonx::Field("detail", &Hypothesis::Detail, jsonx::kOmitEmpty));
}

// One line of evidence of the conclusion.
struct ConclusionLine {
  std::string Text{};
  std::string Evidence{};  // a result id; empty only in an insufficient conclusion
  friend bool operator==(const ConclusionLine&, const ConclusionLine&) = default;
};
constexpr auto JSONFields(jsonx::Tag<ConclusionLine>) {
  return jsonx::Fields(jsonx::Field("text", &ConclusionLine::Text),
                       jsonx::Field("evidence", &ConclusionLine::Evidence));
}

// Kind is "conclusion" (at least two independent lines of evidence) or
// "insufficient" (the honest map of what cannot be known).
struct FindingsConclusion {
  std::string Kind{};
  std::string Text{};
  std::optional<std::vector<ConclusionLine>> Lines{};
  friend bool operator==(const FindingsConclusion&, const FindingsConclusion&) = default;
};
constexpr auto JSONFields(jsonx::Tag<FindingsConclusion>) {
  return jsonx::Fields(jsonx::Field("kind", &FindingsConclusion::Kind),
                       jsonx::Field("text", &FindingsConclusion::Text),
                       jsonx::Field("lines", &FindingsConclusion::Lines));
}

// The exploration of the analysis track: observations, hypotheses, negative
// results and the conditional conclusion.
struct Findings {
  std::vector<Observation> Observations{};  // 1 to 40
  std::optional<std::vector<Hypothesis>> Hypotheses{};
  std::optional<std::vector<std::string>> Negatives{};
  FindingsConclusion Conclusion{};
  friend bool operator==(const Findings&, const Findings&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Findings>) {
  return jsonx::Fields(jsonx::Field("observations", &Findings::Observations, jsonx::kNullWhenEmpty),
                       jsonx::Field("hypotheses", &Findings::Hypotheses),
                       jsonx::Field("negatives", &Findings::Negatives),
                       jsonx::Field("conclusion", &Findings::Conclusion));
}

// ---- Page phase ----

// What the earlier phases and the run hand to the page phase. Every member
// may be absent. Analysis present selects the analysis track, where Findings
// and Registry are sent; otherwise only Viz is.
struct PageContext {
  std::optional<VizBrief> Viz{};
  std::optional<AnalysisBrief> Analysis{};
  std::optional<::orvinta::llm::Findings> Findings{};
  std::optional<results::Registry> Registry{};
  // The page the validator rejected, shown to the model in a repair call.
  std::optional<plan::Page> PrevPage{};
};

// One entry of the chart catalog of the page prompt.
struct ChartType {
  std::string ID{};    // "bar", "hbar", "line", "area", "pie", "scatter"
  std::string Name{};  // not shown to the model
  std::string Mark{};  // the Vega-Lite mark
  std::string Description{};
  std::string Guidance{};
  friend bool operator==(const ChartType&, const ChartType&) = default;
};

// A fresh copy of the six chart types, in the order the prompt lists them.
std::vector<ChartType> Catalog();

// ---- Prompt versions ----

// The version label of one phase's prompts.
struct PromptVersion {
  std::string_view Phase;    // "viz-brief", "analysis-brief", ...
  std::string_view Version;  // "v1", ...
};

// Every phase with the version label of its prompts: "extract", "viz-brief",
// "analysis-brief", "analysis-plan", "findings", "page", "brief-plan", in
// this order. A label changes whenever a phase's prompts or reply checks do.
std::span<const PromptVersion> PromptVersions() noexcept;

}  // namespace orvinta::llm
