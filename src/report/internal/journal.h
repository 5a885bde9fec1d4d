#pragma once

// The run journal: one record per model phase (duration, attempts, outcome,
// scrubbed error, tokens, payload size, context risk) and the executed
// analysis operations. It belongs to one run and is used from that run's
// task only, so it has no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/client.h"
#include "report/outcome.h"

namespace orvinta::report {

// The steady clock that phase durations are measured with; tests give their
// own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// One phase's record with its bookkeeping.
struct phaseRun {
  Phase rec;
  std::chrono::steady_clock::time_point started;
  bool done = false;
  bool degraded = false;  // marked before its finish: a later "failed" reads "degraded"
};

class runJournal {
 public:
  // now, when empty, is std::chrono::steady_clock::now.
  explicit runJournal(SteadyNow now = {});

  // The phase's record, created (clock started, name kept in order) when
  // absent. The reference stays valid for the journal's life.
  phaseRun& phase(std::string_view name);

  // Closes a record once: duration in whole milliseconds since its creation
  // (truncated), the outcome ("degraded" instead of "failed" when marked
  // degraded), and the error text scrubbed of finish-reason diagnoses and
  // links and shortened to three lines. A finished record stays as it is.
  void finish(phaseRun& run, std::string_view outcome, const std::optional<base::Error>& err);

  // Adds one call's tokens to the phase's record (created when absent).
  void addUsage(std::string_view name, const llm::Usage& usage) {
    addUsage(name, usage.PromptTokens, usage.CompletionTokens);
  }
  void addUsage(std::string_view name, int64_t promptTokens, int64_t completionTokens);
  // Raises the phase's payload size to bytes when larger.
  void notePayload(std::string_view name, int64_t bytes);
  // Only for an existing record: unfinished, a later "failed" finish reads
  // "degraded"; finished as "failed", it becomes "degraded"; any other
  // finished outcome stays.
  void markDegraded(std::string_view name);
  void markContextRisk(std::string_view name);
  void op(Operation operation);

  // Copies of the records in order of first use.
  std::vector<Phase> snapshot() const;
  const std::vector<Operation>& operations() const noexcept { return operations_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  SteadyNow now_;
  std::vector<std::string> order_;
  std::map<std::string, phaseRun, std::less<>> phases_;
  std::vector<Operation> operations_;
};

// The error text as a phase record stores it: the finish-reason tail
// replaced, links replaced, at most three lines.
std::string scrubPhaseError(std::string_view text);

}  // namespace orvinta::report
