#include "report/internal/journal.h"

#include <utility>

namespace orvinta::report {

std::string scrubPhaseError(std::string_view text) {
  return compactWarn(sanitizeNote(scrubFinishReason(text)));
}

runJournal::runJournal(SteadyNow now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point runJournal::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

phaseRun& runJournal::phase(std::string_view name) {
  auto it = phases_.find(name);
  if (it != phases_.end()) return it->second;
  phaseRun run;
  run.rec.Name = std::string(name);
  run.started = now();
  order_.emplace_back(name);
  return phases_.emplace(std::string(name), std::move(run)).first->second;
}

void runJournal::finish(phaseRun& run, std::string_view outcome,
                        const std::optional<base::Error>& err) {
  if (run.done) return;
  run.done = true;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - run.started);
  run.rec.DurationMs = elapsed.count();
  run.rec.Outcome = run.degraded && outcome == "failed" ? "degraded" : std::string(outcome);
  if (err) run.rec.Error = scrubPhaseError(err->Message());
}

void runJournal::addUsage(std::string_view name, int64_t promptTokens, int64_t completionTokens) {
  phaseRun& run = phase(name);
  run.rec.PromptTokens += promptTokens;
  run.rec.CompletionTokens += completionTokens;
}

void runJournal::notePayload(std::string_view name, int64_t bytes) {
  phaseRun& run = phase(name);
  if (bytes > run.rec.PayloadBytes) run.rec.PayloadBytes = bytes;
}

void runJournal::markDegraded(std::string_view name) {
  auto it = phases_.find(name);
  if (it == phases_.end()) return;
  phaseRun& run = it->second;
  if (!run.done) {
    run.degraded = true;
  } else if (run.rec.Outcome == "failed") {
    run.rec.Outcome = "degraded";
  }
}

void runJournal::markContextRisk(std::string_view name) { phase(name).rec.ContextRisk = true; }

void runJournal::op(Operation operation) { operations_.push_back(std::move(operation)); }

std::vector<Phase> runJournal::snapshot() const {
  std::vector<Phase> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) out.push_back(phases_.find(name)->second.rec);
  return out;
}

}  // namespace orvinta::report
