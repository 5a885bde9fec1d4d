#include "report/internal/model.h"

#include <utility>

#include "base/text.h"
#include "llm/dataset.h"
#include "report/internal/phase.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kGoalPrefix =
    "Data contract analysis goal (persistent, set by the data owner): ";

}  // namespace

modelAccess::modelAccess(const runConfig& cfg, runServices& svc, const Seams* seams)
    : cfg_(cfg), svc_(svc), seams_(seams) {}

base::Expected<llm::Resolved> modelAccess::resolveSettings() {
  if (settings_) return *settings_;
  base::Expected<llm::Resolved> got =
      seams_ != nullptr && seams_->Settings ? seams_->Settings() : llm::Resolve();
  if (!got) return got;
  settings_ = *got;
  return got;
}

std::string modelAccess::runModel() const { return settings_ ? settings_->Model : std::string(); }

std::string modelAccess::runBaseURL() const {
  return settings_ ? llm::RedactURL(settings_->BaseURL) : std::string();
}

void modelAccess::setFitContext(const llm::Resolved& settings) {
  fit.model = settings.Model;
  fit.contextTokens = settings.ContextTokens;
  fit.maxOutput = settings.MaxOutputTokens;
}

llm::PromptOptions modelAccess::promptOptions(std::string_view analysisGoal) const {
  llm::PromptOptions o;
  o.Language = cfg_.lang;
  o.FollowDataLanguage = cfg_.lang.empty();
  o.UserExtra = cfg_.prompt;
  if (!analysisGoal.empty()) {
    o.SystemExtra = std::string(kGoalPrefix) + std::string(analysisGoal);
    if (!cfg_.sysExtra.empty()) o.SystemExtra += "\n" + cfg_.sysExtra;
  } else {
    o.SystemExtra = cfg_.sysExtra;
  }
  return o;
}

llm::Client modelAccess::newClient(const llm::Resolved& settings, std::string_view analysisGoal,
                                   modelObservers obs) const {
  llm::Client client = llm::New(static_cast<const llm::Config&>(settings));
  client.WithPrompts(promptOptions(analysisGoal));
  client.WithPayloadObserver(std::move(obs.payload));
  client.WithUsageObserver(std::move(obs.usage));
  client.WithRawObserver(std::move(obs.raw));
  if (seams_ != nullptr && seams_->Backoff) client.WithBackoff(seams_->Backoff);
  return client;
}

modelObservers modelAccess::observers() {
  modelObservers obs;
  obs.payload = [this](int64_t bytes) {
    const std::string& phase = svc_.currentPhase();
    if (cfg_.debug) {
      svc_.debugf("LLM " + phase + ": payload " + std::to_string(bytes / 1024) + " KiB (~" +
                  std::to_string(llm::EstimateTokens(bytes)) + " tokens, \u00b130% estimate)");
    }
    svc_.journal().notePayload(phase, bytes);
    payloadFitWarn(phase, bytes);
  };
  obs.usage = [this](const llm::Usage& usage) {
    svc_.journal().addUsage(svc_.currentPhase(), usage);
  };
  obs.raw = [this](std::string_view text) { svc_.saveRaw(svc_.currentPhase(), text); };
  return obs;
}

void modelAccess::contextFitWarn(std::string_view model,
                                 std::span<const llm::DatasetRef> refs) const {
  // Every line is a debug line: without the debug output the datasets are not
  // encoded a second time only to be measured.
  if (!cfg_.debug) return;
  auto size = llm::PromptDataSize(refs);
  if (!size) {
    svc_.debugf("context risk: payload size estimate unavailable (" + size.error().Message() + ")");
    return;
  }
  if (*size == 0) return;
  llm::ContextFitResult fitted = llm::ContextFit(model, *size);
  if (!fitted.Found) {
    if (fitted.Tokens > kUnknownModelWarnTokens) {
      svc_.debugf("model " + base::Quote(model) +
                  " is not in the known-context map \u2014 cannot pre-check fit; payloads "
                  "estimate ~" +
                  std::to_string(fitted.Tokens) + " tokens (\u00b130%)");
    }
    return;
  }
  if (fitted.Window < fitted.Tokens + kAnswerReserveTokens) {
    svc_.debugf(
        "context risk: model " + base::Quote(model) + " has ~" + std::to_string(fitted.Window) +
        " tokens of context; this run's payloads estimate ~" + std::to_string(fitted.Tokens) +
        " tokens (+" + std::to_string(kAnswerReserveTokens) +
        " answer reserve, \u00b130%) \u2014 phases may fail or truncate; tabular input is "
        "sent in full (ADR-0007)");
  }
}

void modelAccess::payloadFitWarn(std::string_view phase, int64_t bytes) {
  if (bytes <= 0) return;
  const int64_t estimate = llm::EstimateTokens(bytes);
  const bool explicitWindow = fit.contextTokens > 0;
  int64_t window = fit.contextTokens;
  bool known = explicitWindow;
  if (!explicitWindow) {
    llm::ContextWindow w = llm::ContextLimit(fit.model);
    window = w.Tokens;
    known = w.Found;
  }
  const int64_t reserve = fit.maxOutput > 0 ? fit.maxOutput : kAnswerReserveTokens;
  if (known) {
    if (window < estimate + reserve) {
      svc_.journal().markContextRisk(phase);
      const std::string origin = explicitWindow ? std::string(" (explicit context_tokens)")
                                                : " of model " + base::Quote(fit.model);
      svc_.message("orvinta: context risk: phase " + base::Quote(phase) + " payload ~" +
                   std::to_string(estimate) + " tokens (+" + std::to_string(reserve) +
                   " answer reserve, \u00b130% estimate) exceeds the " + std::to_string(window) +
                   "-token context" + origin + " \u2014 the call will likely fail or truncate\n");
    }
    return;
  }
  if (estimate > kUnknownModelWarnTokens) {
    svc_.debugf("model " + base::Quote(fit.model) +
                " is not in the known-context map \u2014 cannot pre-check fit; phase " +
                base::Quote(phase) + " payload estimates ~" + std::to_string(estimate) +
                " tokens (\u00b130%); set context_tokens (config.json / LLM_CONTEXT_TOKENS) to "
                "enable the check");
  }
}

}  // namespace orvinta::report
