// The model phases before the page: the viz brief of the visualization
// track, and the analysis brief, plan, execution and findings of the
// analysis track. What a failure of each means for the run is decided here.

#include <map>
#include <utility>

#include "base/text.h"
#include "report/internal/phase.h"
#include "report/internal/tracks.h"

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

namespace {

// A preparation phase through the phase runner, its final error annotated
// with the per-call budget on a timeout.
template <class T, class Call>
base::Expected<T> preparationPhase(const base::Context& ctx, runServices& svc,
                                   std::string_view name, std::string_view label,
                                   const llm::Resolved& settings, int retries, Call&& call) {
  auto got =
      runPhaseN<T>(ctx, svc, name, label, settings.Timeout, retries, std::forward<Call>(call));
  if (!got) return base::Unexpected(AnnotateTimeout(got.error(), settings));
  return got;
}

}  // namespace

base::Error modelPages::deepPhaseFailure(const base::Context& ctx, const base::Error& err,
                                         std::string_view what) const {
  if (auto exit = authFailure(err)) return *exit;
  if (run_.svc.budgetFailure(ctx, err)) {
    return FailCause(kExitLLMFailed, err, run_.svc.budgetFailureText(what));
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

base::Expected<briefOutcome> modelPages::prepare(const base::Context& ctx,
                                                 const llm::Client& client,
                                                 std::span<const llm::DatasetRef> refs,
                                                 const llm::Resolved& settings) {
  if (run_.cfg.deep) return prepareAnalysis(ctx, client, refs, settings);
  briefOutcome out;
  auto viz = preparationPhase<llm::VizBrief>(
      ctx, run_.svc, kPhaseVizBrief, kStageVizBrief, settings, kPhaseRetries,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.VizBrief(c, refs, prev);
      });
  if (viz) {
    out.pageCtx.Viz = std::move(*viz);
    return out;
  }
  if (auto exit = authFailure(viz.error())) return base::Unexpected(*exit);
  // A cancelled run is not a lost brief: the run ends instead of going on
  // to a page nobody waits for.
  if (runCancelled(ctx)) return base::Unexpected(abortedFailure(ctx, viz.error(), "viz brief"));
  run_.svc.journal().markDegraded(kPhaseVizBrief);
  out.note = "viz brief failed (" + viz.error().Message() + "), composing page without it";
  return out;
}

base::Expected<briefOutcome> modelPages::prepareAnalysis(const base::Context& ctx,
                                                         const llm::Client& client,
                                                         std::span<const llm::DatasetRef> refs,
                                                         const llm::Resolved& settings) {
  runServices& svc = run_.svc;
  auto brief = preparationPhase<llm::AnalysisBrief>(
      ctx, svc, kPhaseAnalysisBrief, kStageAnalysisBrief, settings, kPhaseRetries,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.AnalysisBrief(c, refs, prev);
      });
  if (!brief) {
    return base::Unexpected(deepPhaseFailure(ctx, brief.error(), "deep track: analysis brief"));
  }
  auto analysisPlan = preparationPhase<llm::AnalysisPlan>(
      ctx, svc, kPhaseAnalysisPlan, kStageAnalysisPlan, settings, kPhaseRetries,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.AnalysisPlan(c, refs, &*brief, prev);
      });
  if (!analysisPlan) {
    return base::Unexpected(
        deepPhaseFailure(ctx, analysisPlan.error(), "deep track: analysis plan"));
  }
  ORVINTA_ASSIGN_OR_RETURN(results::Registry registry,
                           executePlan(refs, *analysisPlan, svc.journal(), run_.contract.calendar));
  auto registryJSON = registry.JSON();
  if (!registryJSON) {
    return base::Unexpected(
        FailCause(kExitGeneric, registryJSON.error(),
                  "results registry serialization: " + registryJSON.error().Message()));
  }
  auto findings = preparationPhase<llm::Findings>(
      ctx, svc, kPhaseFindings, kStageFindings, settings, kFindingsRetries,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.Findings(c, refs, &*brief, *registryJSON, prev);
      });
  if (!findings) {
    return base::Unexpected(deepPhaseFailure(ctx, findings.error(), "deep track: findings"));
  }
  briefOutcome out;
  out.pageCtx.Analysis = std::move(*brief);
  out.pageCtx.Findings = std::move(*findings);
  out.pageCtx.Registry = std::move(registry);
  return out;
}

}  // namespace orvinta::report
