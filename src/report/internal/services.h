#pragma once

// The services of one run that every track uses: the progress sink with the
// run's one way of failing a stage, the journal of model phases, the
// raw-dump store, the run budget and the clocks. They belong to one run and
// are used from its task; the raw-dump store alone holds a lock.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "plan/plan.h"
#include "report/internal/config.h"
#include "report/internal/journal.h"
#include "report/internal/rawdump.h"
#include "report/report.h"
#include "report/seams.h"
#include "results/results.h"

namespace orvinta::report {

class runServices {
 public:
  // prog is the sink in use (quietProgress when the runner has none); seams
  // may be null.
  runServices(const runConfig& cfg, Progress& prog, const Seams* seams);
  runServices(const runServices&) = delete;
  runServices& operator=(const runServices&) = delete;

  // ---- Progress ----

  Progress& progress() const noexcept { return prog_; }
  // With the debug flag: "orvinta: " + text + "\n" through Message.
  void debugf(std::string_view text) const;
  // One finished line through Message.
  void message(std::string_view line) const { prog_.Message(line); }
  // A warning of the run's own: "orvinta: " + text + "\n" through Message,
  // and text among the warnings of the outcome, after those of the phases
  // and the fallback.
  void warn(std::string text);
  // The one way a stage fails: the running stage ends as failed, and the
  // error the run ends with comes back to be returned. The second form makes
  // an exit error of code and msg, the third keeps cause in its chain.
  std::unexpected<base::Error> failStage(base::Error err) const;
  std::unexpected<base::Error> failStage(int code, std::string msg) const;
  std::unexpected<base::Error> failStage(int code, base::Error cause, std::string msg) const;

  // ---- Journal ----

  // The journal, created on first use; null before it.
  runJournal& journal();
  const runJournal* journalIfOpened() const noexcept { return journal_.get(); }

  // ---- Raw dumps (each does nothing before openRawDumps) ----

  // The store beside the page: in the folder of out, else in outDir (created
  // on the first save), under the raw stem of the input name.
  void openRawDumps();
  const rawDump* rawDumps() const noexcept { return raws_.get(); }
  void saveRaw(std::string_view phase, std::string_view text) {
    if (raws_) raws_->save(phase, text);
  }
  void clearRaw(std::string_view phase) {
    if (raws_) raws_->clear(phase);
  }
  // The page plan as a compact JSON dump of the phase "page".
  void dumpRejectedPage(const plan::Page* page);
  // Lists the phase's kept dumps in one line.
  void rawPhaseFailed(std::string_view phase);

  // ---- Run budget ----

  // Names the phase under way; with a total budget and a run deadline,
  // refuses a phase when the run context has ended (its cancellation as it
  // is, else the budget sentinel) or less than kPhaseBudgetFloor is left;
  // warns in the debug output when the per-call timeout may not fit.
  base::Expected<void> phasePreflight(const base::Context& ctx, std::string_view phase,
                                      base::Duration perCall);
  // The model phase under way, as the last preflight named it; the model
  // observers file under it.
  const std::string& currentPhase() const noexcept { return curPhase_; }
  // With a total budget: whether the run context ran out of its deadline.
  bool budgetExhausted(const base::Context& ctx) const;
  // The error holds ErrRunBudgetExhausted, or the budget is exhausted.
  bool budgetFailure(const base::Context& ctx, const base::Error& err) const;
  // "<what>: run budget exhausted after ... (source: ...) — raise ...".
  std::string budgetFailureText(std::string_view what) const;

  // ---- Clocks ----

  base::Time localNow() const;

  // ---- Limits ----

  // The size of run artifact over which replay refuses it.
  size_t artifactLimit() const noexcept;

  // ---- Outcome ----

  RunOutcome successOutcome(const Result& res, const std::vector<results::Result>* registry) const;
  // err as a Failure with the run's outcome; unchanged when its chain holds
  // one already.
  base::Error wrapFailure(base::Error err) const;

 private:
  const runConfig& cfg_;
  Progress& prog_;
  const Seams* seams_;
  std::unique_ptr<runJournal> journal_;
  std::unique_ptr<rawDump> raws_;
  std::string curPhase_;
  std::vector<std::string> warnings_;
};

// What a run gives when it succeeds, from its result and its journal (null
// when no phase ran); the registry counts only on the analysis track.
RunOutcome successOutcomeOf(const Result& res, const runJournal* journal,
                            const std::vector<results::Result>* registry);
// err as a Failure with the outcome of a failed run on the track, or err
// itself when its chain holds a Failure already.
base::Error failureOf(base::Error err, std::string_view track, const runJournal* journal);

}  // namespace orvinta::report
