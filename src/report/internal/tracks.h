#pragma once

// The tracks of a run, one unit each, and the model page planning that the
// table track uses:
//  - tableTrack (table_track.cc): references and contract, the page plan
//    (heuristic or model), aggregation, rendering, the page file and the run
//    artifact;
//  - textTrack (text_track.cc): the extraction phase, then the table track
//    on the extracted datasets;
//  - briefTrack (brief_track.cc): an authored brief plan, or one the model
//    makes for the reader's question, executed into the brief page;
//  - modelPages (model_page.cc, model_phases.cc): the preparation phases and
//    the page phase of the two table tracks.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "llm/llm.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "report/internal/state.h"

namespace orvinta::report {

class tableTrack {
 public:
  explicit tableTrack(runState& run) : run_(run) {}

  // The table-track steps for one or more tables and, on the text track, the
  // extracted datasets they came from.
  base::Expected<Result> run(const base::Context& ctx, const InputBytes& decoded,
                             std::string_view format, std::span<const parser::Table> tables,
                             std::span<const ExtractedDataset> extracted);

  // The page plan: the heuristic page without the model, else the model
  // phases with the heuristic fallback of the visualization track. Its
  // stages close themselves; an error ends the run as it is.
  base::Expected<pagePlan> planPage(const base::Context& ctx, std::span<const parser::Table> tables,
                                    std::vector<llm::DatasetRef>& refs);
  // The page of a run with noLLM: the run meta of the heuristics, the stage
  // kStageHeuristics around heuristicPage, no journal record. With deep:
  // exit code 2, "--deep requires the LLM: autonomous analysis cannot run
  // with --no-llm heuristics".
  base::Expected<pagePlan> heuristicPlan(std::span<const parser::Table> tables,
                                         std::span<const llm::DatasetRef> refs);
  // The run artifact of a table track, created now.
  runart::Artifact artifact(const artifactInputs& in);

 private:
  runState& run_;
};

class textTrack {
 public:
  explicit textTrack(runState& run) : run_(run) {}

  // The extraction phase on the decoded text, then the table track on the
  // datasets it gave.
  base::Expected<Result> run(const base::Context& ctx, const InputBytes& decoded);
  // The extraction phase; every failure ends the run (exit code 3 for
  // authentication, else 4).
  base::Expected<std::vector<ExtractedDataset>> extract(const base::Context& ctx,
                                                        llm::Client& client, std::string_view text,
                                                        const llm::Resolved& settings);

 private:
  runState& run_;
};

// The track, page kind and run-meta track of a brief page.
inline constexpr std::string_view kTrackBrief = "brief";
// The origin of a brief plan the model made for the reader's question.
inline constexpr std::string_view kLLMBriefOrigin = "llm brief plan (1 LLM call)";
// The stage of the brief plan's computations.
inline constexpr std::string_view kStageBriefExec = "Вычисление плана";

class briefTrack {
 public:
  explicit briefTrack(runState& run) : run_(run) {}

  // The brief track on the one table: the plan checked and bound (exit code
  // 2, "brief plan: %v", "brief plan does not bind to the data: %v"),
  // executed (code 1, "brief plan: %v"), rendered (code 1, "render: %v") and
  // written (code 5, as writeReportFile); then, unless noRunArtifact, its run
  // artifact beside the page, whose failure only warns. No model call.
  base::Expected<Result> run(const InputBytes& decoded, std::string_view format,
                             const parser::Table& table, std::string_view origin,
                             const plan::Brief& brief);
  // The question path: asks the model for a brief plan for the trimmed
  // prompt and runs it. Nothing (declined) without a question, with deep,
  // noLLM or an authored plan, when the settings or the data contract fail
  // (a skip message), and when the phase is lost (journal record degraded, a
  // run note, a message). Taken with an error: an authentication failure
  // (code 3) and a run cancelled by its caller (code 4, "brief plan phase
  // aborted (%v)").
  base::Expected<std::optional<Result>> tryQuestion(const base::Context& ctx,
                                                    const InputBytes& decoded,
                                                    std::string_view format,
                                                    const parser::Table& table);
  // The run artifact of a brief page: track "brief", the one table as the
  // dataset "table", no page, the plan as "brief", the brief page's run meta.
  runart::Artifact artifact(const InputBytes& decoded, std::string_view format,
                            const parser::Table& table, std::string_view lang,
                            const plan::Brief& brief, const RunMeta& meta) const;

 private:
  // One run of the phase runner with one repeat for a reply that failed its
  // checks; the final error annotated with the per-call budget on a timeout.
  base::Expected<plan::Brief> planPhase(const base::Context& ctx, const llm::Client& client,
                                        std::string_view question,
                                        std::span<const llm::DatasetRef> refs,
                                        const llm::Resolved& settings);

  runState& run_;
};

// Phase name to prompt version for the journal's phases that have one, in
// the journal's order; nothing when there is none.
std::optional<std::map<std::string, std::string>> briefPromptVersions(const runJournal* journal);

// What the preparation phases give the page phase.
struct briefOutcome {
  llm::PageContext pageCtx;
  std::string note;  // for the debug output; may be empty
};

class modelPages {
 public:
  explicit modelPages(runState& run) : run_(run) {}

  // Settings, client, preparation phases, the page phase with one repair
  // and, on the visualization track, the heuristic fallback.
  base::Expected<pagePlan> plan(const base::Context& ctx, std::span<const parser::Table> tables,
                                std::span<const llm::DatasetRef> refs);

  // The preparation phases of the run's track: the viz brief (its loss is
  // tolerated), or the analysis brief, plan, execution and findings.
  base::Expected<briefOutcome> prepare(const base::Context& ctx, const llm::Client& client,
                                       std::span<const llm::DatasetRef> refs,
                                       const llm::Resolved& settings);

  // One attempt of the page phase under the per-call timeout.
  base::Expected<plan::Page> generatePage(const base::Context& ctx, const llm::Client& client,
                                          base::Duration perCall,
                                          std::span<const llm::DatasetRef> refs,
                                          const llm::PageContext& pageCtx,
                                          const std::vector<std::string>& prev);
  // After a failed page phase: exit code 4 on the analysis track, else the
  // heuristic page with the fallback origin and note.
  base::Expected<pagePlan> fallback(std::span<const parser::Table> tables,
                                    std::span<const llm::DatasetRef> refs,
                                    std::string_view prepNote, RunMeta meta,
                                    std::string_view reason, const base::Error& cause);

  runState& state() noexcept { return run_; }

 private:
  base::Expected<briefOutcome> prepareAnalysis(const base::Context& ctx, const llm::Client& client,
                                               std::span<const llm::DatasetRef> refs,
                                               const llm::Resolved& settings);
  // The exit error of a failed analysis-track phase: code 3 for an
  // authentication failure, else code 4 with the budget message or
  // "<what> failed after retry (<err>)"; err stays the cause.
  base::Error deepPhaseFailure(const base::Context& ctx, const base::Error& err,
                               std::string_view what) const;

  runState& run_;
};

}  // namespace orvinta::report
