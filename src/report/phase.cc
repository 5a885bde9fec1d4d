// The machinery every model phase shares: the run budget, the context-risk
// checks, the authentication rule, the timeout annotation and the observers
// that file a model call's payload, usage and raw reply under its phase.

#include "report/phase.h"

#include <chrono>

#include "base/duration.h"
#include "base/text.h"
#include "llm/dataset.h"
#include "report/internal/phase.h"

namespace orvinta::report {

namespace {

// Whole seconds, truncated toward zero.
std::string wholeSeconds(base::Duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

const base::Error& ErrRunBudgetExhausted() {
  static const base::Error e = base::Error::Sentinel("run budget exhausted");
  return e;
}

base::Error AnnotateTimeout(base::Error err, const llm::Resolved& settings) {
  if (!err.Is(llm::ErrTimeout())) return err;
  std::string msg = err.Message() + "; call budget " + base::FormatDuration(settings.Timeout) +
                    " (" + settings.Sources.Timeout +
                    ") \u2014 raise LLM_TIMEOUT or timeout_seconds in config.json if the model "
                    "needs more time";
  return base::Error::Wrap(std::move(msg), std::move(err));
}

std::string retryLabel(std::string_view label, size_t n) {
  return std::string(label) + " (повтор " + std::to_string(n) + ")";
}

std::string budgetNote(base::Duration total, std::string_view source, bool ru) {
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
  return std::string(what) + ": run budget exhausted after " + wholeSeconds(total) +
         " (source: " + std::string(source) +
         ") \u2014 raise --total-budget / LLM_TOTAL_BUDGET / config total_budget_seconds for "
         "this input";
}

base::Error joinPhaseErrors(std::vector<base::Error> errs) {
  if (errs.size() == 1) return std::move(errs[0]);
  return base::Join(std::move(errs));
}

base::Expected<void> runState::phasePreflight(const base::Context& ctx, std::string_view phase,
                                              base::Duration perCall) {
  curPhase = std::string(phase);
  if (effTotalBudget <= base::Duration(0)) return {};
  auto deadline = ctx.Deadline();
  if (!deadline) return {};
  const std::string quoted = base::Quote(phase);
  if (auto err = ctx.Err()) {
    if (err->Is(base::ErrCanceled())) return base::Unexpected(*err);
    return base::Unexpected(base::Error::Wrap(
        ErrRunBudgetExhausted().Message() + ": deadline already passed before phase " + quoted,
        ErrRunBudgetExhausted()));
  }
  const base::Duration left = *deadline - base::Clock::now();
  if (left < kPhaseBudgetFloor) {
    return base::Unexpected(base::Error::Wrap(ErrRunBudgetExhausted().Message() + ": only " +
                                                  wholeSeconds(left) + " left before phase " +
                                                  quoted + " \u2014 not starting it",
                                              ErrRunBudgetExhausted()));
  }
  if (left < perCall) {
    debugf("run budget: " + wholeSeconds(left) + " left, phase " + quoted +
           " may not fit its per-call budget " + base::FormatDuration(perCall) +
           " \u2014 attempting anyway");
  }
  return {};
}

bool runState::budgetExhausted(const base::Context& ctx) const {
  if (effTotalBudget <= base::Duration(0)) return false;
  auto err = ctx.Err();
  return err && err->Is(base::ErrDeadlineExceeded());
}

bool runState::budgetFailure(const base::Context& ctx, const base::Error& err) const {
  return err.Is(ErrRunBudgetExhausted()) || budgetExhausted(ctx);
}

std::optional<base::Error> runState::uniformPhaseFailure(const base::Error& err) const {
  if (!err.Is(llm::ErrAuth())) return std::nullopt;
  return FailCause(kExitLLMConfig, err, err.Message());
}

bool runState::runCancelled(const base::Context& ctx) {
  auto err = ctx.Err();
  return err && err->Is(base::ErrCanceled());
}

base::Error runState::abortedFailure(const base::Context& ctx, const base::Error& err,
                                     std::string_view what) {
  base::Error cause = err;
  if (!cause.Is(base::ErrCanceled())) {
    base::Error cancelled = ctx.Err().value_or(base::ErrCanceled());
    cause = base::Error::Wrap(err.Message(), std::vector<base::Error>{err, cancelled});
  }
  return FailCause(kExitLLMFailed, std::move(cause),
                   std::string(what) + " aborted (" + err.Message() + ")");
}

void runState::contextFitWarn(std::string_view model, std::span<const llm::DatasetRef> refs) {
  // Every line is a debug line: without the debug output the datasets are not
  // encoded a second time only to be measured.
  if (!dbug) return;
  auto size = llm::PromptDataSize(refs);
  if (!size) {
    debugf("context risk: payload size estimate unavailable (" + size.error().Message() + ")");
    return;
  }
  if (*size == 0) return;
  llm::ContextFitResult fit = llm::ContextFit(model, *size);
  if (!fit.Found) {
    if (fit.Tokens > kUnknownModelWarnTokens) {
      debugf("model " + base::Quote(model) +
             " is not in the known-context map \u2014 cannot pre-check fit; payloads estimate ~" +
             std::to_string(fit.Tokens) + " tokens (\u00b130%)");
    }
    return;
  }
  if (fit.Window < fit.Tokens + kAnswerReserveTokens) {
    debugf("context risk: model " + base::Quote(model) + " has ~" + std::to_string(fit.Window) +
           " tokens of context; this run's payloads estimate ~" + std::to_string(fit.Tokens) +
           " tokens (+" + std::to_string(kAnswerReserveTokens) +
           " answer reserve, \u00b130%) \u2014 phases may fail or truncate; tabular input is sent "
           "in full (ADR-0007)");
  }
}

void runState::payloadFitWarn(std::string_view phase, int64_t bytes) {
  if (bytes <= 0) return;
  const int64_t estimate = llm::EstimateTokens(bytes);
  const bool explicitWindow = fitContextTokens > 0;
  int64_t window = fitContextTokens;
  bool known = explicitWindow;
  if (!explicitWindow) {
    llm::ContextWindow w = llm::ContextLimit(fitModel);
    window = w.Tokens;
    known = w.Found;
  }
  const int64_t reserve = fitMaxOutput > 0 ? fitMaxOutput : kAnswerReserveTokens;
  if (known) {
    if (window < estimate + reserve) {
      journalRef().markContextRisk(phase);
      const std::string origin = explicitWindow ? std::string(" (explicit context_tokens)")
                                                : " of model " + base::Quote(fitModel);
      message("orvinta: context risk: phase " + base::Quote(phase) + " payload ~" +
              std::to_string(estimate) + " tokens (+" + std::to_string(reserve) +
              " answer reserve, \u00b130% estimate) exceeds the " + std::to_string(window) +
              "-token context" + origin + " \u2014 the call will likely fail or truncate\n");
    }
    return;
  }
  if (estimate > kUnknownModelWarnTokens) {
    debugf("model " + base::Quote(fitModel) +
           " is not in the known-context map \u2014 cannot pre-check fit; phase " +
           base::Quote(phase) + " payload estimates ~" + std::to_string(estimate) +
           " tokens (\u00b130%); set context_tokens (config.json / LLM_CONTEXT_TOKENS) to enable "
           "the check");
  }
}

std::function<void(int64_t)> runState::llmPayloadObserver() {
  return [this](int64_t bytes) {
    if (dbug) {
      debugf("LLM " + curPhase + ": payload " + std::to_string(bytes / 1024) + " KiB (~" +
             std::to_string(llm::EstimateTokens(bytes)) + " tokens, \u00b130% estimate)");
    }
    journalRef().notePayload(curPhase, bytes);
    payloadFitWarn(curPhase, bytes);
  };
}

std::function<void(const llm::Usage&)> runState::llmUsageObserver() {
  return [this](const llm::Usage& usage) { journalRef().addUsage(curPhase, usage); };
}

std::function<void(std::string_view)> runState::llmRawObserver() {
  return [this](std::string_view text) { saveRaw(curPhase, text); };
}

base::Expected<llm::Client> runState::newModelClient(const llm::Resolved& settings) {
  llm::Client client = llm::New(static_cast<const llm::Config&>(settings));
  client.WithPrompts(promptOptions());
  ORVINTA_ASSIGN_OR_RETURN(modelObservers obs, steps.observers(*this));
  client.WithPayloadObserver(std::move(obs.payload));
  client.WithUsageObserver(std::move(obs.usage));
  client.WithRawObserver(std::move(obs.raw));
  if (steps.backoff) client.WithBackoff(steps.backoff);
  return client;
}

base::Expected<modelObservers> llmObservers(runState& st) {
  return modelObservers{st.llmPayloadObserver(), st.llmUsageObserver(), st.llmRawObserver()};
}

}  // namespace orvinta::report
