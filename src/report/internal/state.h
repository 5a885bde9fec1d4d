#pragma once

// The state of one run and the steps the driver calls. A runState is made by
// newRunState for one call of Run, lives on that call's task and is never
// shared between runs; the raw-dump store inside it is the only part with a
// lock.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "llm/llm.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/page.h"
#include "render/render.h"
#include "report/brief.h"
#include "report/internal/journal.h"
#include "report/internal/pending.h"
#include "report/internal/rawdump.h"
#include "report/render_inputs.h"
#include "report/report.h"
#include "results/results.h"
#include "runart/runart.h"
#include "semantics/semantics.h"

namespace orvinta::report {

// Stage labels of the driver.
inline constexpr std::string_view kStageRead = "Чтение и разбор входа";
inline constexpr std::string_view kStageProfile = "Профилирование данных";

// The render package's records, as the steps name them.
using RunMeta = render::RunMeta;
using PageOptions = render::PageOptions;
using ProvenanceDataset = render::ProvenanceDataset;

// The stage of the page built without the model.
inline constexpr std::string_view kStageHeuristics = "Подбор диаграмм (эвристики)";

// The default dataset name.
inline constexpr std::string_view kDefaultDataset = "table";

// The decoded input: every step after decoding reads these bytes, which the
// parsed table's texts may point into (the input as given, mapped or read,
// when it needed no decoding).
using InputBytes = base::SharedBytes;

// What page planning gives.
struct pagePlan {
  plan::Page page;
  std::optional<RunMeta> meta;                           // absent whenever planning failed
  std::string note;                                      // for the debug output; may be empty
  std::optional<std::vector<results::Result>> registry;  // the analysis track's results
  // Per section, what the validation of its chart computed, for SectionAggs;
  // may be empty.
  std::vector<std::optional<plan::ChartAggregate>> aggregates;
};

// What the run artifact of the table tracks is built from.
struct artifactInputs {
  std::string_view inputName;
  const InputBytes& decoded;
  std::string_view format;
  const RunMeta& meta;
  std::span<const llm::DatasetRef> refs;
  const plan::Page& page;
  const std::vector<results::Result>* registry;  // null on the visualization track
  std::span<const ExtractedDataset> extracted;
  std::span<const parser::Table> tables;
};

// The observers a model client of the run carries.
struct modelObservers {
  std::function<void(int64_t bytes)> payload;
  std::function<void(const llm::Usage&)> usage;
  std::function<void(std::string_view text)> raw;
};

struct runState;

// The steps of a run that live outside the driver. Run uses defaultSteps();
// tests give their own.
struct runSteps {
  std::function<base::Expected<llm::Resolved>()> resolve;
  std::function<std::vector<llm::DatasetRef>(std::span<const parser::Table> tables,
                                             std::span<const ExtractedDataset> extracted)>
      tableRefs;
  std::function<base::Expected<pagePlan>(runState& st, const base::Context& ctx,
                                         std::span<const parser::Table> tables,
                                         std::vector<llm::DatasetRef>& refs)>
      buildPage;
  std::function<base::Expected<std::vector<parser::Table>>(
      plan::Page& page, std::span<const parser::Table> tables,
      std::span<const llm::DatasetRef> refs,
      std::span<std::optional<plan::ChartAggregate>> validated)>
      sectionAggs;
  std::function<std::vector<plan::NamedTable>(std::span<const parser::Table> tables,
                                              std::span<const llm::DatasetRef> refs)>
      namedTables;
  std::function<AxisUnits(std::span<const llm::DatasetRef> refs)> axisUnitsOf;
  std::function<std::vector<ProvenanceDataset>(std::span<const ExtractedDataset> extracted)>
      provenanceView;
  std::function<base::Expected<std::string>(
      const plan::Page& page, std::span<const parser::Table> aggs,
      std::span<const plan::NamedTable> named, const PageOptions& options)>
      renderPage;
  // Builds the run artifact of a table track and writes it beside the page.
  std::function<base::Expected<void>(runState& st, const artifactInputs& in,
                                     std::string_view reportPath)>
      writeRunArtifact;
  // The brief track on a table with an authored plan.
  std::function<base::Expected<Result>(
      runState& st, std::string_view inputName, const InputBytes& decoded, std::string_view format,
      const parser::Table& table, std::string_view origin, const plan::Brief& brief)>
      runBriefPlan;
  // The question path: a result or error when it takes the run, nothing when
  // it declines.
  std::function<base::Expected<std::optional<Result>>(
      runState& st, const base::Context& ctx, std::string_view inputName, const InputBytes& decoded,
      std::string_view format, const parser::Table& table)>
      tryBriefPlan;
  std::function<base::Expected<std::vector<ExtractedDataset>>(
      runState& st, const base::Context& ctx, llm::Client& client, std::string_view text,
      const llm::Resolved& settings)>
      extractDatasets;
  std::function<base::Expected<modelObservers>(runState& st)> observers;
  // The wait between a model call's transport attempts; empty: the client's
  // own.
  llm::BackoffFunc backoff;

  // Clocks: the steady clock of phase durations, and the local time of
  // automatic file names.
  SteadyNow steadyNow;
  std::function<base::Time()> localNow;
};

// The steps of the program.
const runSteps& defaultSteps();

// ---- Render inputs and the heuristic page ----

// One dataset reference per table, in table order, each table profiled once:
// named "table", or by extracted dataset i with its description. Semantics,
// observation unit and grain stay empty (the data contract fills them).
std::vector<llm::DatasetRef> tableRefs(std::span<const parser::Table> tables,
                                       std::span<const ExtractedDataset> extracted);

// The provenance section's view of the extracted datasets, in order: at most
// render::kMaxProvenanceAnchors anchors listed per dataset, the rest counted.
std::vector<ProvenanceDataset> provenanceView(std::span<const ExtractedDataset> extracted);

// The column names of a unit map in ascending byte order.
std::vector<std::string> sortedUnitColumns(const std::map<std::string, std::string>& units);

// The page built from the model-free chart cuts of every table, keeping the
// cuts that pass the shared chart validation.
struct heuristicPageResult {
  plan::Page page;
  std::string note;  // for the debug output; may be empty
  // Per section, what the validation of its chart computed.
  std::vector<std::optional<plan::ChartAggregate>> aggregates;
};

// The chart cuts of one table: heuristics::BuildCutsWithRoles, or what a
// test puts in its place.
using cutBuilder = std::function<base::Expected<std::vector<plan::Plan>>(
    const profile::Profile& profile, const semantics::Roles* roles)>;

// meta, when given, receives one note per skipped cut; the first lead note
// opens the debug note. Errors (exit code 1): "no datasets to render",
// "heuristic fallback failed: %v", "heuristic page: no valid chart could be
// built (%d cut(s) skipped)".
base::Expected<heuristicPageResult> heuristicPage(std::span<const parser::Table> tables,
                                                  std::span<const llm::DatasetRef> refs,
                                                  RunMeta* meta,
                                                  std::span<const std::string> leadNotes,
                                                  const cutBuilder& cuts = {});

// ---- Page planning ----

// The page plan of the table tracks: the heuristic page without the model
// (buildPageNoModel), else the model phases with the heuristic fallback of
// the visualization track. Its stages close themselves; an error ends the
// run as it is.
base::Expected<pagePlan> buildPage(runState& st, const base::Context& ctx,
                                   std::span<const parser::Table> tables,
                                   std::vector<llm::DatasetRef>& refs);
// The text track's extraction phase; every failure ends the run (exit code
// 3 for authentication, else 4).
base::Expected<std::vector<ExtractedDataset>> extractDatasets(runState& st,
                                                              const base::Context& ctx,
                                                              llm::Client& client,
                                                              std::string_view text,
                                                              const llm::Resolved& settings);
// The observers of payload size, usage and raw replies, bound to st.
base::Expected<modelObservers> llmObservers(runState& st);

// The page of a run with noLLM: the run meta of the heuristics, the stage
// kStageHeuristics around heuristicPage, no journal record. With deep: exit
// code 2, "--deep requires the LLM: autonomous analysis cannot run with
// --no-llm heuristics".
base::Expected<pagePlan> buildPageNoModel(runState& st, std::span<const parser::Table> tables,
                                          std::span<const llm::DatasetRef> refs);

// ---- Run artifact ----

// Phase name to the version of its prompts.
const std::map<std::string, std::string>& promptVersions();

// The name an artifact records for an input: "orvinta" for an empty name or
// "-", else the name's last path element.
std::string artifactInputName(std::string_view inputName);

// The run artifact step of the table tracks: buildRunArtifact, then
// writeRunArtifact beside the page.
base::Expected<void> writeTableArtifact(runState& st, const artifactInputs& in,
                                        std::string_view reportPath);

// ---- The brief track ----

// The track, page kind and run-meta track of a brief page.
inline constexpr std::string_view kTrackBrief = "brief";
// The origin of a brief plan the model made for the reader's question.
inline constexpr std::string_view kLLMBriefOrigin = "llm brief plan (1 LLM call)";
// The stage of the brief plan's computations.
inline constexpr std::string_view kStageBriefExec = "Вычисление плана";

// The brief track on the one table: the plan checked and bound (exit code 2,
// "brief plan: %v", "brief plan does not bind to the data: %v"), executed
// (code 1, "brief plan: %v"), rendered (code 1, "render: %v") and written
// (code 5, as writeReportFile); then, unless noRunArtifact, its run artifact
// beside the page, whose failure only warns. No model call.
base::Expected<Result> runBriefPlan(runState& st, std::string_view inputName,
                                    const InputBytes& decoded, std::string_view format,
                                    const parser::Table& table, std::string_view origin,
                                    const plan::Brief& brief);
// The question path: asks the model for a brief plan for the trimmed prompt
// and runs it. Nothing (declined) without a question, with deep, noLLM or an
// authored plan, when the settings or the data contract fail (a skip
// message), and when the phase is lost (journal record degraded, a run note,
// a message). Taken with an error: an authentication failure (code 3) and a
// run cancelled by its caller (code 4, "brief plan phase aborted (%v)").
base::Expected<std::optional<Result>> tryBriefPlan(runState& st, const base::Context& ctx,
                                                   std::string_view inputName,
                                                   const InputBytes& decoded,
                                                   std::string_view format,
                                                   const parser::Table& table);
// One run of the phase runner with one repeat for a reply that failed its
// checks; the final error annotated with the per-call budget on a timeout.
base::Expected<plan::Brief> briefPlanPhase(runState& st, const base::Context& ctx,
                                           const llm::Client& client, std::string_view question,
                                           std::span<const llm::DatasetRef> refs,
                                           const llm::Resolved& settings);
// "computation %q: %s" for each result with too little data, in
// computation order.
std::vector<std::string> briefRunNotes(const BriefRun& run);
// Phase name to prompt version for the journal's phases that have one, in
// the journal's order; nothing when there is none.
std::optional<std::map<std::string, std::string>> briefPromptVersions(const runState& st);
// The run artifact of a brief page: track "brief", the one table as the
// dataset "table", no page, the plan as "brief", the brief page's run meta.
runart::Artifact buildBriefArtifact(const runState& st, std::string_view inputName,
                                    const InputBytes& decoded, std::string_view format,
                                    const parser::Table& table, std::string_view lang,
                                    const plan::Brief& brief, const RunMeta& meta);

// The analysis plan executed item by item into a registry: one operation
// record per item in journal (skipped items with their reason), units
// filled from the datasets' semantics. Fails (exit code 1) only when a
// result cannot be registered.
base::Expected<results::Registry> executePlan(std::span<const llm::DatasetRef> refs,
                                              const llm::AnalysisPlan& analysisPlan,
                                              runJournal& journal,
                                              const std::optional<results::Calendar>& calendar);

// What the preparation phases give the page phase.
struct briefOutcome {
  llm::PageContext pageCtx;
  std::string note;  // for the debug output; may be empty
};

struct runState {
  Request req;  // as given, except Data, which decoding took
  Progress* prog = nullptr;
  bool dbug = false;

  bool deep = false;
  bool noLLM = false;
  std::optional<plan::Brief> brief;
  std::string title;
  std::string lang;
  std::string sysExtra;
  std::string prompt;
  std::string encoding;  // "auto" when none was given
  std::string format;
  std::string metaData;
  std::string metaFile;
  std::string out;
  std::string effOutDir;  // "." when none was given
  bool noRunArtifact = false;
  base::Duration effTotalBudget{0};
  std::string budgetSource;
  std::string version;
  std::string commit;

  std::string curPhase;
  std::vector<std::string> carriedNotes;
  std::optional<results::Calendar> calendar;
  std::string analysisGoal;
  std::unique_ptr<rawDump> raws;
  std::unique_ptr<runJournal> journal;
  std::optional<llm::Resolved> runRes;
  std::string findingsKind;
  std::string fitModel;
  int64_t fitContextTokens = 0;
  int64_t fitMaxOutput = 0;

  runSteps steps;
  std::optional<std::string> dataLang;  // the tables' language, computed once
  // The run artifact's record of the decoded input, taken beside the parse
  // when an artifact is to be written, so that the bytes can go once they
  // are parsed; absent otherwise.
  std::optional<runart::InputInfo> parsedInput;

  // ---- Small operations ----

  // With dbug: "orvinta: " + text + "\n" through Message.
  void debugf(std::string_view text) const;
  // One finished line through Message.
  void message(std::string_view line) const { prog->Message(line); }
  // lang when set, else the data language of the run's tables (computed on
  // the first call, which gives the tables).
  std::string reportLang(std::span<const parser::Table> tables);
  void setFitContext(const llm::Resolved& settings);
  llm::PromptOptions promptOptions() const;
  // version, then " (commit <commit>)" when a commit is set.
  std::string toolVersion() const;
  // "Orvinta" and toolVersion (table tracks); "Orvinta" and the version
  // alone (brief track).
  std::string tableToolLabel() const;
  std::string toolLabel() const;
  std::string runModel() const;
  std::string runBaseURL() const;
  // "analysis" when deep, else "visualization".
  std::string_view outcomeTrack() const noexcept;
  void pushDegradationNote(std::string note) { carriedNotes.push_back(std::move(note)); }

  // The model settings: runRes once set, else resolved now and kept in runRes,
  // so a run resolves them (and runs a key command) at most once when they
  // resolve.
  base::Expected<llm::Resolved> resolveSettings();

  // The journal, created on first use.
  runJournal& journalRef();

  // ---- Raw dumps (each does nothing before rawDumpInit) ----
  void rawDumpInit(std::string_view inputName);
  void saveRaw(std::string_view phase, std::string_view text) {
    if (raws) raws->save(phase, text);
  }
  void clearRaw(std::string_view phase) {
    if (raws) raws->clear(phase);
  }
  // The page plan as a compact JSON dump of the phase "page".
  void dumpRejectedPage(const plan::Page* page);
  // Lists the phase's kept dumps in one line.
  void rawPhaseFailed(std::string_view phase);

  // ---- Outcome ----
  RunOutcome buildSuccessOutcome(const Result& res, const std::vector<results::Result>* registry);
  // err as a Failure with the run's outcome; unchanged when its chain holds
  // one already.
  base::Error wrapFailure(base::Error err);

  // ---- Driver steps ----
  base::Expected<std::string> resolveFormat(std::string_view inputName, std::string_view decoded);
  base::Expected<Result> runText(const base::Context& ctx, const InputBytes& decoded,
                                 std::string_view inputName);
  base::Expected<Result> report(const base::Context& ctx, std::string_view inputName,
                                const InputBytes& decoded, std::string_view format,
                                std::vector<parser::Table> tables,
                                std::vector<ExtractedDataset> extracted);
  base::Expected<void> applyMeta(std::span<llm::DatasetRef> refs);
  // The page at out (removing the artifact of an earlier run at its sidecar
  // path just before the page takes its name), else under the first
  // automatic name in effOutDir that neither a page nor an artifact holds.
  // Errors (exit code 5) have called Fail().
  base::Expected<std::string> writeReportFile(std::string_view page, std::string_view inputName,
                                              std::string_view kind);

  // ---- Run artifact ----
  // The digest and length of the decoded input for the artifact's "input"
  // record: those taken beside the parse (decoded may then be gone), else
  // those of decoded, computed now.
  void describeInput(const InputBytes& decoded, runart::InputInfo& out) const;
  // The artifact of a table track, created now.
  runart::Artifact buildRunArtifact(const artifactInputs& in);
  // Streams the artifact into a temporary file and moves it to the sidecar
  // path of the page; the first error is returned and no file is left.
  base::Expected<void> writeRunArtifact(std::string_view reportPath,
                                        const runart::Artifact& artifact);
  // Removes whatever lies at the sidecar path of reportPath; a removal that
  // fails is a message, not an error.
  void removeStaleSidecar(std::string_view reportPath);

  // ---- Model phases and the run budget (phase.cc) ----

  // Sets curPhase; with a total budget and a run deadline, refuses a phase
  // when the run context has ended (its cancellation as it is, else the
  // budget sentinel) or less than kPhaseBudgetFloor is left; warns in the
  // debug output when the per-call timeout may not fit.
  base::Expected<void> phasePreflight(const base::Context& ctx, std::string_view phase,
                                      base::Duration perCall);
  // With a total budget: whether the run context ran out of its deadline.
  bool budgetExhausted(const base::Context& ctx) const;
  // The error holds ErrRunBudgetExhausted, or the budget is exhausted.
  bool budgetFailure(const base::Context& ctx, const base::Error& err) const;
  // The exit error of an authentication failure (code 3, err its cause);
  // nothing for any other error.
  std::optional<base::Error> uniformPhaseFailure(const base::Error& err) const;
  // Whether the run context itself was cancelled (not its deadline).
  static bool runCancelled(const base::Context& ctx);
  // The exit error of a phase cut short by a cancelled run: code 4,
  // "<what> aborted (<err>)", err its cause and the cancellation in the
  // chain.
  static base::Error abortedFailure(const base::Context& ctx, const base::Error& err,
                                    std::string_view what);
  // The whole-run context estimate before the first phase; debug output
  // only, so nothing is computed without dbug.
  void contextFitWarn(std::string_view model, std::span<const llm::DatasetRef> refs);
  // The check of one request body against the model's context window.
  void payloadFitWarn(std::string_view phase, int64_t bytes);
  // The observers every model client of the run carries, filing under
  // curPhase. They keep a pointer to this state.
  std::function<void(int64_t)> llmPayloadObserver();
  std::function<void(const llm::Usage&)> llmUsageObserver();
  std::function<void(std::string_view)> llmRawObserver();
  // A model client for the settings with the prompt options, the observers
  // of steps.observers and the back-off of steps.backoff when set.
  base::Expected<llm::Client> newModelClient(const llm::Resolved& settings);

  // ---- Preparation phases and extraction (model_phases.cc) ----

  // The preparation phases of the run's track: the viz brief (its loss is
  // tolerated), or the analysis brief, plan, execution and findings.
  base::Expected<briefOutcome> briefPhase(const base::Context& ctx, const llm::Client& client,
                                          std::span<const llm::DatasetRef> refs,
                                          const llm::Resolved& settings);
  base::Expected<llm::VizBrief> vizBriefPhase(const base::Context& ctx, const llm::Client& client,
                                              std::span<const llm::DatasetRef> refs,
                                              const llm::Resolved& settings);
  base::Expected<llm::AnalysisBrief> analysisBriefPhase(const base::Context& ctx,
                                                        const llm::Client& client,
                                                        std::span<const llm::DatasetRef> refs,
                                                        const llm::Resolved& settings);
  base::Expected<llm::AnalysisPlan> analysisPlanPhase(const base::Context& ctx,
                                                      const llm::Client& client,
                                                      std::span<const llm::DatasetRef> refs,
                                                      const llm::AnalysisBrief& brief,
                                                      const llm::Resolved& settings);
  base::Expected<llm::Findings> findingsPhase(const base::Context& ctx, const llm::Client& client,
                                              std::span<const llm::DatasetRef> refs,
                                              const llm::AnalysisBrief& brief,
                                              const llm::Resolved& settings,
                                              std::string_view registryJSON);
  // The exit error of a failed analysis-track phase: code 3 for an
  // authentication failure, else code 4 with the budget message or
  // "<what> failed after retry (<err>)"; err stays the cause.
  base::Error deepPhaseFailure(const base::Context& ctx, const base::Error& err,
                               std::string_view what);

  // ---- Page planning with the model (model_page.cc) ----

  // The model side of buildPage: settings, client, preparation phases, the
  // page phase with one repair and, on the visualization track, the
  // heuristic fallback.
  base::Expected<pagePlan> buildModelPage(const base::Context& ctx,
                                          std::span<const parser::Table> tables,
                                          std::span<const llm::DatasetRef> refs);
  // One attempt of the page phase under the per-call timeout.
  base::Expected<plan::Page> generatePage(const base::Context& ctx, const llm::Client& client,
                                          base::Duration perCall,
                                          std::span<const llm::DatasetRef> refs,
                                          const llm::PageContext& pageCtx,
                                          const std::vector<std::string>& prev);
  // After a failed page phase: exit code 4 on the analysis track, else the
  // heuristic page with the fallback origin and note.
  base::Expected<pagePlan> pageFallback(std::span<const parser::Table> tables,
                                        std::span<const llm::DatasetRef> refs,
                                        std::string_view prepNote, RunMeta meta,
                                        std::string_view reason, const base::Error& cause);
};

runState newRunState(const Runner& runner, Request req, runSteps steps);

// Fails for the first column whose override gives it a role or weight its
// type cannot carry; the texts have no layer prefix.
base::Expected<void> checkRoleTypes(std::string_view dataset,
                                    std::span<const parser::Column> columns,
                                    const semantics::Overrides& overrides);

// The extraction-grounding note of a run language.
std::string groundingNote(std::span<const ExtractedDataset> extracted, std::string_view lang);

// Run with the given steps.
base::Expected<Result> runWith(const Runner& runner, const base::Context& ctx, Request req,
                               runSteps steps);

}  // namespace orvinta::report
