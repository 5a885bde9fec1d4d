// The page plan of the two table tracks: the heuristic page without the
// model; with it the preparation phases, the page phase with at most one
// repair, the causal downgrade and the page validation; after a failed page
// phase the heuristic page (visualization track) or the end of the run
// (analysis track). The run meta records where the page came from.

#include <map>
#include <utility>

#include "plan/plan.h"
#include "render/render.h"
#include "report/internal/phase.h"
#include "report/internal/tracks.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kOriginModel = "llm";
constexpr std::string_view kOriginFallback = "llm \u2192 heuristics (fallback)";
constexpr std::string_view kVizBriefLostNote =
    "viz-brief phase lost: the page was composed without it";
constexpr std::string_view kFallbackNote =
    "LLM page phase failed after retry: the report was composed by local heuristics \u2014 ";
constexpr std::string_view kUnparseableRepairHint =
    "; answer with a single complete JSON page object only";

std::string downgradeNote(int n) {
  return std::to_string(n) +
         " causal fact statement(s) downgraded to interpretations by the validator";
}

// How a repair attempt is judged and worded.
struct repairKind {
  std::string successText;  // the debug note of a repaired page
  std::string failPrefix;   // the reason is failPrefix + the joined errors + ")"
  base::Error first;        // the error that asked for the repair
};

}  // namespace

base::Expected<plan::Page> modelPages::generatePage(const base::Context& ctx,
                                                    const llm::Client& client,
                                                    base::Duration perCall,
                                                    std::span<const llm::DatasetRef> refs,
                                                    const llm::PageContext& pageCtx,
                                                    const std::vector<std::string>& prev) {
  ORVINTA_RETURN_IF_ERROR(run_.svc.phasePreflight(ctx, kPhasePage, perCall));
  base::Context callCtx = ctx.WithTimeout(perCall);
  auto page = client.GeneratePage(callCtx, refs, &pageCtx, prev);
  callCtx.Cancel();
  return page;
}

base::Expected<pagePlan> modelPages::fallback(std::span<const parser::Table> tables,
                                              std::span<const llm::DatasetRef> refs,
                                              std::string_view prepNote, RunMeta meta,
                                              std::string_view reason, const base::Error& cause) {
  run_.svc.rawPhaseFailed(kPhasePage);
  if (run_.cfg.deep) {
    return base::Unexpected(
        FailCause(kExitLLMFailed, cause,
                  "deep track: page phase failed after retry (" + std::string(reason) + ")"));
  }
  meta.Origin = std::string(kOriginFallback);
  run_.svc.journal().markDegraded(kPhasePage);
  const std::string shortReason = compactWarn(reason);
  meta.Notes.push_back(std::string(kFallbackNote) + sanitizeNote(shortReason));
  const std::string lead = joinWarn(prepNote, shortReason + ", falling back to heuristics");
  const std::string leads[] = {lead};
  ORVINTA_ASSIGN_OR_RETURN(heuristicPageResult hp, heuristicPage(tables, refs, &meta, leads));
  pagePlan out;
  out.page = std::move(hp.page);
  out.meta = std::move(meta);
  out.note = std::move(hp.note);
  out.aggregates = std::move(hp.aggregates);
  return out;
}

namespace {

// The rules the model's page is held to: a deep run's findings must be of
// the kind its brief concluded and rest on the brief's results.
plan::PageRules modelPageRules(runState& st, llm::PageContext& pageCtx,
                               std::span<const parser::Table> tables) {
  const bool deep = st.cfg.deep;
  plan::PageRules rules;
  rules.VisualizationOnly = !deep;
  if (deep) rules.FindingsKind = st.findingsKind;
  if (deep && pageCtx.Registry) {
    std::map<std::string, results::Result> evidence;
    for (results::Result& r : pageCtx.Registry->All()) {
      std::string id = r.ID;
      evidence.insert_or_assign(std::move(id), std::move(r));
    }
    rules.Evidence = std::move(evidence);
  }
  // The caveat and the budget note follow the language the page is drawn in.
  rules.Lang = std::string(render::CanonicalLang(st.reportLang(tables)));
  return rules;
}

// The run's records as the model composed the page.
RunMeta modelPageMeta(const runState& st, const llm::Resolved& settings,
                      const llm::PageContext& pageCtx) {
  RunMeta meta;
  meta.Track = std::string(st.cfg.outcomeTrack());
  meta.Origin = std::string(kOriginModel);
  meta.Model = settings.Model;
  meta.Tool = st.cfg.tableToolLabel();
  if (!st.cfg.deep && !pageCtx.Viz) meta.Notes.emplace_back(kVizBriefLostNote);
  for (const std::string& n : st.carriedNotes) meta.Notes.push_back(n);
  return meta;
}

// The page phase: a first attempt, one repair of an invalid or unparseable
// page, and the heuristic page when both fail.
base::Expected<pagePlan> modelPageAttempts(modelPages& pages, const base::Context& ctx,
                                           const llm::Client& client, const llm::Resolved& settings,
                                           std::span<const parser::Table> tables,
                                           std::span<const llm::DatasetRef> refs,
                                           briefOutcome& prep, const plan::PageRules& rules,
                                           RunMeta meta) {
  runState& st = pages.state();
  runServices& svc = st.svc;
  llm::PageContext& pageCtx = prep.pageCtx;
  auto registryRecords = [&]() -> std::optional<std::vector<results::Result>> {
    if (!pageCtx.Registry) return std::nullopt;
    return pageCtx.Registry->All();
  };

  // The page phase; its record is closed on every way out below.
  phaseRecord record(svc.journal(), kPhasePage);
  record.rec().Attempts = 1;
  svc.progress().Start(kStagePage);

  const std::vector<plan::NamedTable> named = NamedTables(tables, refs);
  // The page's violations after the causal downgrade; a rejected page is
  // dumped for diagnosis. What the validation of an accepted page's charts
  // computed goes on to the section aggregation.
  std::vector<std::optional<plan::ChartAggregate>> aggregates;
  auto judge = [&](plan::Page& page, int& downgraded) -> std::optional<base::Error> {
    downgraded = plan::DowngradeCausalFacts(page, rules);
    auto ok = plan::ValidatePageInTrack(page, named, rules, &aggregates);
    if (ok) return std::nullopt;
    aggregates.clear();
    svc.dumpRejectedPage(&page);
    return ok.error();
  };
  auto authEnds = [&](const base::Error& err) -> std::optional<base::Error> {
    auto exit = authFailure(err);
    if (!exit) return std::nullopt;
    record.err = err;
    svc.progress().Fail();
    svc.rawPhaseFailed(kPhasePage);
    return exit;
  };
  // A cancelled run ends: no fallback page for a caller that gave up.
  auto cancelled = [&](const base::Error& err) -> std::optional<base::Error> {
    if (!runCancelled(ctx)) return std::nullopt;
    record.err = err;
    svc.progress().Fail();
    svc.rawPhaseFailed(kPhasePage);
    return abortedFailure(ctx, err, "llm page phase");
  };
  auto success = [&](plan::Page page, int downgraded, std::string note) {
    record.err.reset();
    svc.progress().Done();
    svc.clearRaw(kPhasePage);
    if (downgraded > 0) meta.Notes.push_back(downgradeNote(downgraded));
    pagePlan out;
    out.page = std::move(page);
    out.meta = meta;
    out.note = std::move(note);
    out.registry = registryRecords();
    out.aggregates = std::move(aggregates);
    return out;
  };

  // The repair attempt and its evaluation.
  auto repair = [&](std::vector<std::string> prev, repairKind kind) -> base::Expected<pagePlan> {
    record.rec().Attempts = 2;
    record.rec().SemanticRetry = true;
    svc.progress().Update(retryLabel(kStagePage, 1));
    auto second = pages.generatePage(ctx, client, settings.Timeout, refs, pageCtx, prev);
    std::optional<base::Error> e2;
    std::optional<base::Error> v2;
    if (!second) {
      e2 = AnnotateTimeout(second.error(), settings);
      if (auto exit = authEnds(*e2)) return base::Unexpected(*exit);
      if (auto exit = cancelled(*e2)) return base::Unexpected(*exit);
    } else {
      int downgraded = 0;
      v2 = judge(*second, downgraded);
      if (!v2) {
        record.outcome = "retry-ok";
        return success(std::move(*second), downgraded, joinWarn(prep.note, kind.successText));
      }
    }
    record.err = v2 ? *v2 : *e2;
    svc.progress().Fail();
    std::vector<base::Error> all{kind.first};
    if (e2) all.push_back(*e2);
    if (v2) all.push_back(*v2);
    base::Error joined = base::Join(std::move(all));
    const std::string reason = kind.failPrefix + joined.Message() + ")";
    return pages.fallback(tables, refs, prep.note, meta, reason, joined);
  };

  auto first = pages.generatePage(ctx, client, settings.Timeout, refs, pageCtx, {});
  if (!first) {
    base::Error e1 = AnnotateTimeout(first.error(), settings);
    if (auto exit = authEnds(e1)) return base::Unexpected(*exit);
    if (svc.budgetFailure(ctx, e1)) {
      record.err = e1;
      svc.progress().Fail();
      meta.Notes.push_back(budgetNote(st.cfg.totalBudget, st.cfg.budgetSource, rules.Lang == "ru"));
      return pages.fallback(tables, refs, prep.note, meta, svc.budgetFailureText("llm page phase"),
                            e1);
    }
    if (auto exit = cancelled(e1)) return base::Unexpected(*exit);
    if (e1.Is(llm::ErrInvalidOutput())) {
      return repair({e1.Message() + std::string(kUnparseableRepairHint)},
                    repairKind{"llm output unparseable on first attempt (" + e1.Message() +
                                   "); retry succeeded",
                               "llm output invalid after retry (", e1});
    }
    record.err = e1;
    svc.progress().Fail();
    return pages.fallback(tables, refs, prep.note, meta, "llm call failed (" + e1.Message() + ")",
                          e1);
  }

  int downgraded = 0;
  std::optional<base::Error> v1 = judge(*first, downgraded);
  if (!v1) {
    record.outcome = "ok";
    return success(std::move(*first), downgraded, prep.note);
  }
  pageCtx.PrevPage = std::move(*first);
  return repair({v1->Message()}, repairKind{"llm page invalid on first attempt (" + v1->Message() +
                                                "); retry succeeded",
                                            "llm page invalid after retry (", *v1});
}

}  // namespace

base::Expected<pagePlan> modelPages::plan(const base::Context& ctx,
                                          std::span<const parser::Table> tables,
                                          std::span<const llm::DatasetRef> refs) {
  // Model set-up.
  auto resolved = run_.model.resolveSettings();
  if (!resolved) return base::Unexpected(Fail(kExitLLMConfig, resolved.error().Message()));
  const llm::Resolved settings = *resolved;
  run_.model.setFitContext(settings);
  llm::Client client = run_.newModelClient(settings);
  run_.model.contextFitWarn(settings.Model, refs);
  ORVINTA_ASSIGN_OR_RETURN(briefOutcome prep, prepare(ctx, client, refs, settings));
  llm::PageContext& pageCtx = prep.pageCtx;
  if (run_.cfg.deep && pageCtx.Findings) run_.findingsKind = pageCtx.Findings->Conclusion.Kind;

  const plan::PageRules rules = modelPageRules(run_, pageCtx, tables);
  RunMeta meta = modelPageMeta(run_, settings, pageCtx);
  return modelPageAttempts(*this, ctx, client, settings, tables, refs, prep, rules,
                           std::move(meta));
}

}  // namespace orvinta::report
