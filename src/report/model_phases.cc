// The model phases before the page: the viz brief of the visualization
// track, the analysis brief, plan, execution and findings of the analysis
// track, and the extraction of datasets from free text. What a failure of
// each means for the run is decided here.

#include <map>
#include <utility>

#include "base/text.h"
#include "report/internal/phase.h"
#include "report/internal/state.h"

namespace orvinta::report {

namespace {

// Operations whose result takes the unit of a measured column.
bool takesColumnUnit(std::string_view op) {
  return op == "describe" || op == "group_stat" || op == "period_stat" || op == "weighted_mean";
}

// The unit a result takes from its dataset's units: the weighted column of a
// weighted mean, the measure (the last column) otherwise. A count measures
// no column, so its last column is the grouping one and lends no unit.
std::string filledUnit(const results::Result& r, std::string_view agg,
                       const std::map<std::string, std::string, std::less<>>& units) {
  if (!takesColumnUnit(r.Op) || r.Columns.empty() || agg == "count") return {};
  const std::string& col = r.Op == "weighted_mean" ? r.Columns.front() : r.Columns.back();
  auto it = units.find(col);
  return it == units.end() ? std::string() : it->second;
}

}  // namespace

base::Expected<results::Registry> executePlan(std::span<const llm::DatasetRef> refs,
                                              const llm::AnalysisPlan& analysisPlan,
                                              runJournal& journal,
                                              const std::optional<results::Calendar>& calendar) {
  std::map<std::string, const parser::Table*, std::less<>> tables;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> units;
  for (const llm::DatasetRef& r : refs) {
    tables[r.Name] = &r.Table;
    if (r.Semantics.empty()) continue;
    auto& byColumn = units[r.Name];
    byColumn.clear();
    for (const semantics::ColumnSemantics& c : r.Semantics) byColumn[c.Name] = c.Unit;
  }

  results::Registry registry = results::NewRegistry();
  for (const llm::AnalysisPlanItem& item : analysisPlan.Items) {
    Operation rec{.ID = item.ID,
                  .Op = item.Op,
                  .Dataset = item.Dataset,
                  .Columns = item.Columns,
                  .Question = item.Question,
                  .Status = "executed",
                  .Reason = {}};
    auto table = tables.find(item.Dataset);
    if (table == tables.end()) {
      rec.Status = "skipped";
      rec.Reason = "unknown dataset " + base::Quote(item.Dataset) + " (contract drift)";
      journal.op(std::move(rec));
      continue;
    }
    results::AnalysisItem ai{.Op = item.Op,
                             .Dataset = item.Dataset,
                             .Columns = item.Columns,
                             .Agg = item.Agg,
                             .Grain = item.Grain,
                             .Filter = item.Filter,
                             .Calendar = calendar};
    auto result = results::ExecuteItem(*table->second, ai);
    if (!result) {
      rec.Status = "skipped";
      rec.Reason = result.error().Message();
      journal.op(std::move(rec));
      continue;
    }
    if (auto u = units.find(item.Dataset); u != units.end() && result->Unit.empty()) {
      result->Unit = filledUnit(*result, item.Agg, u->second);
    }
    result->ID = item.ID;
    result->Question = item.Question;
    if (auto ok = registry.Add(std::move(*result)); !ok) {
      return base::Unexpected(
          FailCause(kExitGeneric, ok.error(),
                    "results registry: add " + base::Quote(item.ID) + ": " + ok.error().Message()));
    }
    journal.op(std::move(rec));
  }
  return registry;
}

base::Expected<llm::VizBrief> runState::vizBriefPhase(const base::Context& ctx,
                                                      const llm::Client& client,
                                                      std::span<const llm::DatasetRef> refs,
                                                      const llm::Resolved& settings) {
  auto got =
      runPhase<llm::VizBrief>(ctx, *this, kPhaseVizBrief, kStageVizBrief, settings.Timeout,
                              [&](const base::Context& c, const std::vector<std::string>& prev) {
                                return client.VizBrief(c, refs, prev);
                              });
  if (!got) return base::Unexpected(AnnotateTimeout(got.error(), settings));
  return got;
}

base::Expected<llm::AnalysisBrief> runState::analysisBriefPhase(
    const base::Context& ctx, const llm::Client& client, std::span<const llm::DatasetRef> refs,
    const llm::Resolved& settings) {
  auto got = runPhase<llm::AnalysisBrief>(
      ctx, *this, kPhaseAnalysisBrief, kStageAnalysisBrief, settings.Timeout,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.AnalysisBrief(c, refs, prev);
      });
  if (!got) return base::Unexpected(AnnotateTimeout(got.error(), settings));
  return got;
}

base::Expected<llm::AnalysisPlan> runState::analysisPlanPhase(const base::Context& ctx,
                                                              const llm::Client& client,
                                                              std::span<const llm::DatasetRef> refs,
                                                              const llm::AnalysisBrief& brief,
                                                              const llm::Resolved& settings) {
  auto got = runPhase<llm::AnalysisPlan>(
      ctx, *this, kPhaseAnalysisPlan, kStageAnalysisPlan, settings.Timeout,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.AnalysisPlan(c, refs, &brief, prev);
      });
  if (!got) return base::Unexpected(AnnotateTimeout(got.error(), settings));
  return got;
}

base::Expected<llm::Findings> runState::findingsPhase(
    const base::Context& ctx, const llm::Client& client, std::span<const llm::DatasetRef> refs,
    const llm::AnalysisBrief& brief, const llm::Resolved& settings, std::string_view registryJSON) {
  auto got = runPhaseN<llm::Findings>(
      ctx, *this, kPhaseFindings, kStageFindings, settings.Timeout, kFindingsRetries,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.Findings(c, refs, &brief, registryJSON, prev);
      });
  if (!got) return base::Unexpected(AnnotateTimeout(got.error(), settings));
  return got;
}

base::Error runState::deepPhaseFailure(const base::Context& ctx, const base::Error& err,
                                       std::string_view what) {
  if (auto exit = uniformPhaseFailure(err)) return *exit;
  if (budgetFailure(ctx, err)) {
    return FailCause(kExitLLMFailed, err, budgetFailureMessage(effTotalBudget, budgetSource, what));
  }
  base::Error cause = err;
  // A cancelled run keeps its cancellation in the chain for the callers that
  // test for it, whatever error the model call made of it.
  if (runCancelled(ctx) && !cause.Is(base::ErrCanceled())) {
    cause = base::Error::Wrap(err.Message(), std::vector<base::Error>{err, *ctx.Err()});
  }
  return FailCause(kExitLLMFailed, std::move(cause),
                   std::string(what) + " failed after retry (" + err.Message() + ")");
}

base::Expected<briefOutcome> runState::briefPhase(const base::Context& ctx,
                                                  const llm::Client& client,
                                                  std::span<const llm::DatasetRef> refs,
                                                  const llm::Resolved& settings) {
  briefOutcome out;
  if (!deep) {
    auto viz = vizBriefPhase(ctx, client, refs, settings);
    if (viz) {
      out.pageCtx.Viz = std::move(*viz);
      return out;
    }
    if (auto exit = uniformPhaseFailure(viz.error())) return base::Unexpected(*exit);
    // A cancelled run is not a lost brief: the run ends instead of going on
    // to a page nobody waits for.
    if (runCancelled(ctx)) {
      return base::Unexpected(abortedFailure(ctx, viz.error(), "viz brief"));
    }
    journalRef().markDegraded(kPhaseVizBrief);
    out.note = "viz brief failed (" + viz.error().Message() + "), composing page without it";
    return out;
  }

  auto brief = analysisBriefPhase(ctx, client, refs, settings);
  if (!brief) {
    return base::Unexpected(deepPhaseFailure(ctx, brief.error(), "deep track: analysis brief"));
  }
  auto analysisPlan = analysisPlanPhase(ctx, client, refs, *brief, settings);
  if (!analysisPlan) {
    return base::Unexpected(
        deepPhaseFailure(ctx, analysisPlan.error(), "deep track: analysis plan"));
  }
  ORVINTA_ASSIGN_OR_RETURN(results::Registry registry,
                           executePlan(refs, *analysisPlan, journalRef(), calendar));
  auto registryJSON = registry.JSON();
  if (!registryJSON) {
    return base::Unexpected(
        FailCause(kExitGeneric, registryJSON.error(),
                  "results registry serialization: " + registryJSON.error().Message()));
  }
  auto findings = findingsPhase(ctx, client, refs, *brief, settings, *registryJSON);
  if (!findings) {
    return base::Unexpected(deepPhaseFailure(ctx, findings.error(), "deep track: findings"));
  }
  out.pageCtx.Analysis = std::move(*brief);
  out.pageCtx.Findings = std::move(*findings);
  out.pageCtx.Registry = std::move(registry);
  return out;
}

base::Expected<std::vector<ExtractedDataset>> extractDatasets(runState& st,
                                                              const base::Context& ctx,
                                                              llm::Client& client,
                                                              std::string_view text,
                                                              const llm::Resolved& settings) {
  auto got = runPhase<std::vector<ExtractedDataset>>(
      ctx, st, kPhaseExtract, kStageExtract, settings.Timeout,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.ExtractDatasets(c, text, prev);
      });
  if (got) return got;
  base::Error err = AnnotateTimeout(got.error(), settings);
  if (auto exit = st.uniformPhaseFailure(err)) return base::Unexpected(*exit);
  if (st.budgetFailure(ctx, err)) {
    return base::Unexpected(
        FailCause(kExitLLMFailed, err,
                  budgetFailureMessage(st.effTotalBudget, st.budgetSource, "text extract")));
  }
  if (runState::runCancelled(ctx) || err.Is(base::ErrCanceled())) {
    return base::Unexpected(runState::abortedFailure(ctx, err, "text extract"));
  }
  if (err.Is(llm::ErrInvalidOutput())) {
    return base::Unexpected(FailCause(
        kExitLLMFailed, err, "llm extraction invalid after retry (" + err.Message() + ")"));
  }
  return base::Unexpected(
      FailCause(kExitLLMFailed, err, "llm extraction failed (" + err.Message() + ")"));
}

}  // namespace orvinta::report
