#pragma once

// The phase runner: every model phase of a run but the page goes through
// runPhaseN, which keeps the phase's journal record, asks the run budget
// before each attempt, shows the stage, bounds each attempt by the per-call
// timeout and repeats an attempt only when the reply failed the phase's
// checks, sending the earlier error texts with the repeat.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "llm/client.h"
#include "report/internal/journal.h"
#include "report/internal/services.h"
#include "report/phase.h"

namespace orvinta::report {

// Phase names.
inline constexpr std::string_view kPhaseExtract = "extract";
inline constexpr std::string_view kPhaseVizBrief = "viz-brief";
inline constexpr std::string_view kPhaseAnalysisBrief = "analysis-brief";
inline constexpr std::string_view kPhaseAnalysisPlan = "analysis-plan";
inline constexpr std::string_view kPhaseFindings = "findings";
inline constexpr std::string_view kPhasePage = "page";
inline constexpr std::string_view kPhaseBriefPlan = "brief-plan";

// Stage labels of the phases.
inline constexpr std::string_view kStageExtract = "LLM: извлечение датасетов";
inline constexpr std::string_view kStageVizBrief = "LLM: визуальный брифинг";
inline constexpr std::string_view kStageAnalysisBrief = "LLM: паспорт датасета";
inline constexpr std::string_view kStageAnalysisPlan = "LLM: план анализа";
inline constexpr std::string_view kStageFindings = "LLM: findings";
inline constexpr std::string_view kStagePage = "LLM: генерация страницы";
inline constexpr std::string_view kStageBriefPlan = "LLM: короткий план под вопрос";

// Repeats after a reply that failed its checks: one for every phase but the
// findings, which get two.
inline constexpr int kPhaseRetries = 1;
inline constexpr int kFindingsRetries = 2;

// No phase starts when less than this is left of the run budget.
inline constexpr base::Duration kPhaseBudgetFloor = std::chrono::seconds(5);
// The answer reserve of the context checks when no maximum output is set.
inline constexpr int64_t kAnswerReserveTokens = 16384;
// An unknown model's payload estimate above this many tokens is worth a
// debug line.
inline constexpr int64_t kUnknownModelWarnTokens = 30000;

// "<label> (повтор <n>)".
std::string retryLabel(std::string_view label, size_t n);

// The budget's run note: "Run budget exhausted (...)" or, with ru, its
// Russian form.
std::string budgetNote(base::Duration total, std::string_view source, bool ru);
// "<what>: run budget exhausted after <total> (source: <source>) — raise ...".
std::string budgetFailureMessage(base::Duration total, std::string_view source,
                                 std::string_view what);

// The exit error of an authentication failure (code 3, err its cause);
// nothing for any other error. Every phase ends the run on one.
std::optional<base::Error> authFailure(const base::Error& err);
// Whether the run context itself was cancelled (not its deadline).
bool runCancelled(const base::Context& ctx);
// The exit error of a phase cut short by a cancelled run: code 4,
// "<what> aborted (<err>)", err its cause and the cancellation in the
// chain.
base::Error abortedFailure(const base::Context& ctx, const base::Error& err, std::string_view what);

// The errors of a phase's attempts as one: the single error itself, else
// their texts one per line with each in the chain.
base::Error joinPhaseErrors(std::vector<base::Error> errs);

// Closes a phase's journal record on every way out of the runner.
class phaseRecord {
 public:
  phaseRecord(runJournal& journal, std::string_view name)
      : journal_(journal), run_(journal.phase(name)) {}
  ~phaseRecord() { journal_.finish(run_, outcome, err); }
  phaseRecord(const phaseRecord&) = delete;
  phaseRecord& operator=(const phaseRecord&) = delete;

  Phase& rec() { return run_.rec; }

  std::string outcome = "failed";
  std::optional<base::Error> err;

 private:
  runJournal& journal_;
  phaseRun& run_;
};

// One phase with up to retries repeats after replies that failed its checks.
// call is (attempt context, previous error texts as a vector) -> Expected<T>; the attempt
// context ends perCall after the attempt starts (or with the run context).
// Returns the value, the preflight's refusal, or every attempt's error
// joined.
template <class T, class Call>
base::Expected<T> runPhaseN(const base::Context& ctx, runServices& svc, std::string_view name,
                            std::string_view label, base::Duration perCall, int retries,
                            Call&& call) {
  phaseRecord record(svc.journal(), name);
  if (auto ok = svc.phasePreflight(ctx, name, perCall); !ok) {
    record.err = ok.error();
    return base::Unexpected(ok.error());
  }
  svc.progress().Start(label);

  std::vector<std::string> prev;
  auto attempt = [&]() -> base::Expected<T> {
    if (!prev.empty()) svc.progress().Update(retryLabel(label, prev.size()));
    base::Context callCtx = ctx.WithTimeout(perCall);
    base::Expected<T> got = call(callCtx, static_cast<const std::vector<std::string>&>(prev));
    callCtx.Cancel();
    return got;
  };

  record.rec().Attempts = 1;
  base::Expected<T> got = attempt();
  std::vector<base::Error> errs;
  while (!got) {
    errs.push_back(got.error());
    record.err = got.error();
    if (!got.error().Is(llm::ErrInvalidOutput()) || record.rec().Attempts > retries) {
      svc.progress().Fail();
      svc.rawPhaseFailed(name);
      return base::Unexpected(joinPhaseErrors(std::move(errs)));
    }
    // The repeat is decided: the record says so even when the budget then
    // refuses it.
    record.rec().SemanticRetry = true;
    if (auto ok = svc.phasePreflight(ctx, name, perCall); !ok) {
      record.err = ok.error();
      svc.progress().Fail();
      svc.rawPhaseFailed(name);
      return base::Unexpected(ok.error());
    }
    ++record.rec().Attempts;
    prev.push_back(got.error().Message());
    got = attempt();
  }
  record.outcome = record.rec().Attempts == 1 ? "ok" : "retry-ok";
  record.err.reset();
  svc.progress().Done();
  svc.clearRaw(name);
  return got;
}

// runPhaseN with one repeat.
template <class T, class Call>
base::Expected<T> runPhase(const base::Context& ctx, runServices& svc, std::string_view name,
                           std::string_view label, base::Duration perCall, Call&& call) {
  return runPhaseN<T>(ctx, svc, name, label, perCall, kPhaseRetries, std::forward<Call>(call));
}

}  // namespace orvinta::report
