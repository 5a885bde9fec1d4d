#pragma once

// Whole runs against the fake chat-completions service: the real model
// client and the program's steps, with the settings, the back-off between
// transport attempts and the clock given by the test through the runner's
// seams.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "report/report.h"
#include "report/seams.h"
#include "runart/runart.h"
#include "support/fake_llm.h"
#include "test_util.h"

namespace orvinta::report::testutil {

// Fixed sentences of the phases' messages, one that every attempt of a phase
// carries (or, for the two briefs of the analysis track, the first attempt's
// and the repeat's).
inline constexpr std::string_view kVizBriefSentence =
    "You are the visualization analyst of Orvinta.";
inline constexpr std::string_view kPageSentence =
    "a tool that turns tabular data into a self-contained HTML report with Vega-Lite charts";
inline constexpr std::string_view kAnalysisBriefFirst =
    "Identify the dataset and answer with the JSON brief object only.";
inline constexpr std::string_view kAnalysisBriefRepeat =
    "Your previous analysis brief was rejected:";
inline constexpr std::string_view kAnalysisPlanFirst =
    "Pose the questions worth computing and answer with the JSON plan object only.";
inline constexpr std::string_view kAnalysisPlanRepeat = "Your previous analysis plan was rejected:";
inline constexpr std::string_view kFindingsSentence =
    "You are an autonomous data analyst doing exploratory analysis and synthesis.";
inline constexpr std::string_view kExtractSentence = "You are the data extractor of Orvinta.";
inline constexpr std::string_view kBriefPlanSentence = "You are the planning phase of Orvinta";

// The table every tabular run reads.
inline constexpr std::string_view kSalesCSV = "region,sales\nNorth,10\nSouth,20\nEast,5\nWest,7\n";
inline constexpr std::string_view kSalesText = "Revenue was 120 in May and 150 in June.";

// Valid replies for that table.
inline constexpr std::string_view kVizBriefReply =
    R"({"domain":"regional sales \u2014 signs: region names and a sales measure",)"
    R"("fields":[{"field":"region","role":"category"},{"field":"sales","role":"number"}],)"
    R"("angles":[{"angle":"groups","plan":"bar of the sales by region"}]})";
inline constexpr std::string_view kPageReply =
    R"({"title":"Sales by region","overview":"Regional sales by its signs.",)"
    R"("sections":[{"heading":"Sales by region","text":"Sum of sales by region.","dataset":"table",)"
    R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},)"
    R"("y":{"field":"sum_sales","type":"quantitative"}}},)"
    R"("transform":{"groupBy":["region"],"aggs":[{"column":"sales","op":"sum"}]}}}]})";
// Parses, and fails the page validation: a mark the page does not allow.
inline constexpr std::string_view kRejectedPageReply =
    R"({"title":"Sales by region","overview":"Regional sales by its signs.",)"
    R"("sections":[{"heading":"Sales by region","text":"Sum of sales by region.","dataset":"table",)"
    R"("chart":{"spec":{"mark":"rect","encoding":{"x":{"field":"region","type":"nominal"},)"
    R"("y":{"field":"sum_sales","type":"quantitative"}}},)"
    R"("transform":{"groupBy":["region"],"aggs":[{"column":"sales","op":"sum"}]}}}]})";
inline constexpr std::string_view kAnalysisBriefReply =
    R"({"domain":{"guess":"regional sales","evidence":["region names","a sales measure"]},)"
    R"("source":"a manual export","process":"the sales of one region",)"
    R"("questions":{"basic":["Which region sells most?"],"domain":["Are sales concentrated?"],)"
    R"("turning":["Does one region dominate?"]}})";
inline constexpr std::string_view kAnalysisPlanReply =
    R"({"analyses":[{"id":"a1","dataset":"table","op":"group_stat","columns":["region","sales"],)"
    R"("question":"Sales by region","agg":"sum"}]})";
inline constexpr std::string_view kFindingsReply =
    R"({"observations":[{"lens":"composition","fact":"South has the largest sales","evidence":"a1"}],)"
    R"("conclusion":{"kind":"insufficient","text":"Four regions are too few to conclude anything."}})";
inline constexpr std::string_view kDeepPageReply =
    R"({"title":"Sales by region","overview":"Regional sales by its signs.",)"
    R"("sections":[{"heading":"Sales by region","text":"Sum of sales by region.","dataset":"table",)"
    R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},)"
    R"("y":{"field":"sum_sales","type":"quantitative"}}},)"
    R"("transform":{"groupBy":["region"],"aggs":[{"column":"sales","op":"sum"}]}}}]})";
// The same page with a fact backed by the plan's result whose wording is
// causal: valid once the validator makes it an interpretation.
inline constexpr std::string_view kDeepCausalPageReply =
    R"({"title":"Sales by region","overview":"Regional sales by its signs.",)"
    R"("sections":[{"heading":"Sales by region","text":"Sum of sales by region.","dataset":"table",)"
    R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},)"
    R"("y":{"field":"sum_sales","type":"quantitative"}}},)"
    R"("transform":{"groupBy":["region"],"aggs":[{"column":"sales","op":"sum"}]}},)"
    R"("statements":[{"text":"South sells most because of its size","confidence":"fact",)"
    R"("evidence":"a1","claim":{"field":"n_total","compare":"gt","value":0}}]}]})";
inline constexpr std::string_view kExtractReply =
    R"({"datasets":[{"name":"revenue","quotes":["Revenue was 120 in May and 150 in June."],)"
    R"("columns":[{"name":"month","type":"string"},{"name":"revenue","type":"number"}],)"
    R"("rows":[{"values":["May",120],"source":"120 in May"},)"
    R"({"values":["June",150],"source":"150 in June"}]}]})";
// Valid replies for the dataset extracted from the sales sentence.
inline constexpr std::string_view kTextVizBriefReply =
    R"({"domain":"monthly revenue — signs: month names and a revenue measure",)"
    R"("fields":[{"field":"month","role":"category"},{"field":"revenue","role":"number"}],)"
    R"("angles":[{"angle":"time","plan":"bar of the revenue by month"}]})";
inline constexpr std::string_view kTextPageReply =
    R"({"title":"Revenue by month","overview":"Monthly revenue by its signs.",)"
    R"("sections":[{"heading":"Revenue by month","text":"Revenue by month.","dataset":"revenue",)"
    R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"month","type":"nominal"},)"
    R"("y":{"field":"sum_revenue","type":"quantitative"}}},)"
    R"("transform":{"groupBy":["month"],"aggs":[{"column":"revenue","op":"sum"}]}}}]})";
// No JSON object at all.
inline constexpr std::string_view kNotJSON = "Sorry, I cannot help with that.";

inline constexpr std::string_view kReportStem = "sales-report-20260102-030405";
inline constexpr std::string_view kRawStem = "sales-raw-20260102-030405";

// The message texts of a recorded request, joined.
inline std::string messageText(const fakellm::Request& r) {
  std::string out;
  for (const auto& [role, content] : r.Messages()) {
    out += content;
    out += '\n';
  }
  return out;
}

// One run against a fake service started for it.
class modelRun {
 public:
  modelRun() {
    settings.BaseURL = llm.BaseURL();
    settings.APIKey = "test-key";
    settings.Model = "acme-analyst";
    settings.Timeout = std::chrono::seconds(10);
    settings.Sources.Timeout = "env";
    settings.MaxInputBytes = 1 << 20;
  }

  // A request for the sales table (or, with text, the sales sentence).
  Request request(bool text = false) const {
    Request req;
    req.Data = std::string(text ? kSalesText : kSalesCSV);
    req.Name = text ? "sales.txt" : "sales.csv";
    req.OutDir = dir.path();
    return req;
  }

  Seams seams() {
    Seams s;
    s.Settings = [this]() -> base::Expected<llm::Resolved> { return settings; };
    s.Backoff = [](int) { return base::Duration(std::chrono::milliseconds(1)); };
    s.LocalNow = [] { return base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, 0, "UTC"); };
    return s;
  }

  // The run; the run notes of a page come from its run artifact.
  base::Expected<Result> run(Request req, const base::Context& ctx = base::Context::Background(),
                             bool debug = false) {
    const Seams s = seams();
    Runner runner{&sink, debug, &s};
    auto res = runner.Run(ctx, std::move(req));
    notes.clear();
    if (res && !res->ArtifactPath.empty()) {
      auto artifact = runart::Load(readFile(res->ArtifactPath));
      if (artifact && artifact->RunMeta) notes = artifact->RunMeta->Notes;
    }
    return res;
  }

  // The requests whose message texts contain part, in arrival order.
  std::vector<fakellm::Request> requestsWith(std::string_view part) const {
    std::vector<fakellm::Request> out;
    for (const fakellm::Request& r : llm.Requests()) {
      if (messageText(r).find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // The raw dumps in the folder, named without the run's raw stem and dot.
  std::vector<std::string> dumps() const {
    std::vector<std::string> out;
    const std::string prefix = std::string(kRawStem) + ".";
    for (const std::string& n : listDir(dir.path())) {
      if (n.starts_with(prefix)) out.push_back(n.substr(prefix.size()));
    }
    return out;
  }
  std::string dumpPath(std::string_view name) const {
    return dir / (std::string(kRawStem) + "." + std::string(name));
  }

  // The files of the folder that are not raw dumps (pages, artifacts).
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const std::string& n : listDir(dir.path())) {
      if (!n.starts_with(std::string(kRawStem))) out.push_back(n);
    }
    return out;
  }

  fakellm::Server llm;
  TempDir dir;
  recordingSink sink;
  llm::Resolved settings;
  std::vector<std::string> notes;  // the run notes the page was rendered with
};

}  // namespace orvinta::report::testutil
