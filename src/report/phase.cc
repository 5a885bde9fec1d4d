// The rules every model phase shares: the run budget's texts, the
// authentication rule, the cancellation of a run and the timeout annotation.

#include "report/phase.h"

#include <chrono>

#include "base/duration.h"
#include "base/text.h"
#include "report/internal/phase.h"

namespace orvinta::report {

namespace {

// Whole seconds, truncated toward zero.
std::string wholeSeconds(base::Duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

const base::Error& ErrRunBudgetExhausted() {
  // A function-local static gives every caller the same Error object, built once on first use; the
  // language makes that first construction thread-safe.
  static const base::Error e = base::Error::Sentinel("run budget exhausted");
  return e;
}

base::Error AnnotateTimeout(base::Error err, const llm::Resolved& settings) {
  // Any error without a timeout in its chain passes through untouched, so callers may annotate
  // every phase error without testing it first.
  if (!err.Is(llm::ErrTimeout())) return err;
  // The message names the resolved per-call timeout and where that value came from
  // (settings.Sources.Timeout), followed by the two ways to raise it.
  std::string msg = err.Message() + "; call budget " + base::FormatDuration(settings.Timeout) +
                    " (" + settings.Sources.Timeout +
                    ") \u2014 raise LLM_TIMEOUT or timeout_seconds in config.json if the model "
                    "needs more time";
  return base::Error::Wrap(std::move(msg), std::move(err));
}

std::string retryLabel(std::string_view label, size_t n) {
  // For example, retryLabel("plan", 2) gives "plan (повтор 2)"; n is written as given, with no
  // check that it is at least 1.
  return std::string(label) + " (повтор " + std::to_string(n) + ")";
}

std::string budgetNote(base::Duration total, std::string_view source, bool ru) {
  // The budget is cut to whole seconds before formatting, so a total of 120.7 seconds is shown as
  // 120 seconds.
  const std::string budget = wholeSeconds(total);
  if (ru) {
    return "Общий бюджет прогона исчерпан (" + budget + ", источник: " + std::string(source) +
           "): показан частичный результат \u2014 не все LLM-фазы завершились.";
  }
  return "Run budget exhausted (" + budget + ", source: " + std::string(source) +
         "): this is a partial result \u2014 not every LLM phase completed.";
}

std::string budgetFailureMessage(base::Duration total, std::string_view source,
                                 std::string_view what) {
  // what leads the message; the budget is given in whole seconds, together with the three settings
  // that raise it.
  return std::string(what) + ": run budget exhausted after " + wholeSeconds(total) +
         " (source: " + std::string(source) +
         ") \u2014 raise --total-budget / LLM_TOTAL_BUDGET / config total_budget_seconds for "
         "this input";
}

base::Error joinPhaseErrors(std::vector<base::Error> errs) {
  // A single error is returned as it is rather than joined, so its message and chain stay exactly
  // that error's; two or more go through base::Join.
  if (errs.size() == 1) return std::move(errs[0]);
  return base::Join(std::move(errs));
}

std::optional<base::Error> authFailure(const base::Error& err) {
  // Only errors whose chain holds llm::ErrAuth become a failure, with exit code kExitLLMConfig and
  // the error itself as cause.
  if (!err.Is(llm::ErrAuth())) return std::nullopt;
  return FailCause(kExitLLMConfig, err, err.Message());
}

bool runCancelled(const base::Context& ctx) {
  auto err = ctx.Err();
  // True only when the context has ended by cancellation; a passed deadline, or a context still
  // live, gives false.
  return err && err->Is(base::ErrCanceled());
}

base::Error abortedFailure(const base::Context& ctx, const base::Error& err,
                           std::string_view what) {
  base::Error cause = err;
  // When err is not itself a cancellation, the cause joins err with the context's own error
  // (ErrCanceled if the context reports none), so Is tests match both the phase error and the
  // reason the run ended.
  if (!cause.Is(base::ErrCanceled())) {
    base::Error cancelled = ctx.Err().value_or(base::ErrCanceled());
    cause = base::Error::Wrap(err.Message(), std::vector<base::Error>{err, cancelled});
  }
  // The text keeps err's own message: what "plan" and err "connection reset" give "plan aborted
  // (connection reset)".
  return FailCause(kExitLLMFailed, std::move(cause),
                   std::string(what) + " aborted (" + err.Message() + ")");
}

}  // namespace orvinta::report
