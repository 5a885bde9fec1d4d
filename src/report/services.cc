/*
 * Per-run services shared by every phase: debug and warning lines to the Progress sink, stage
 * failures, a journal of phases made on first use, the raw-dump store, the run-budget check before
 * each phase, clocks and the artifact limit from Seams when set, and the assembly of the run's
 * outcome. openRawDumps creates the dump store; until then, raw-dump calls do nothing. Warnings
 * gathered by warn turn a successful outcome into "degraded". wrapFailure attaches a failed
 * outcome, with the journal's phases, to an error that carries none yet.
 */
#include "report/internal/services.h"

#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "jsonx/jsonx.h"
#include "report/internal/phase.h"
#include "report/outfile.h"
#include "runart/runart.h"

namespace orvinta::report {

namespace {

// Whole seconds, truncated toward zero.
std::string budgetSeconds(base::Duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

runServices::runServices(const runConfig& cfg, Progress& prog, const Seams* seams)
    : cfg_(cfg), prog_(prog), seams_(seams) {}

void runServices::debugf(std::string_view text) const {
  // With debug off, nothing reaches the sink.
  if (!cfg_.debug) return;
  std::string line = "orvinta: ";
  line.append(text);
  line.push_back('\n');
  prog_.Message(line);
}

std::unexpected<base::Error> runServices::failStage(base::Error err) const {
  // Fail ends the running stage; per the Progress contract, a sink with no stage running ignores
  // it.
  prog_.Fail();
  return base::Unexpected(std::move(err));
}

std::unexpected<base::Error> runServices::failStage(int code, std::string msg) const {
  return failStage(Fail(code, std::move(msg)));
}

std::unexpected<base::Error> runServices::failStage(int code, base::Error cause,
                                                    std::string msg) const {
  return failStage(FailCause(code, std::move(cause), std::move(msg)));
}

runJournal& runServices::journal() {
  // Built on first use, with the seam's steady clock when seams are given; otherwise the journal
  // gets an empty clock function.
  if (!journal_) {
    SteadyNow now;
    if (seams_ != nullptr) now = seams_->SteadyNow;
    journal_ = std::make_unique<runJournal>(std::move(now));
  }
  return *journal_;
}

void runServices::openRawDumps() {
  // Dumps go beside a fixed report path, or into outDir for automatic names; only in the latter
  // case does the store create the folder.
  std::string dir = cfg_.out.empty() ? cfg_.outDir : base::PathDir(cfg_.out);
  std::string stem = AutoOutStem(cfg_.inputName, "raw", localNow());
  Progress* sink = &prog_;
  // The warning callback holds a pointer to the sink, so the sink must outlive raws_.
  raws_ = std::make_unique<rawDump>(std::move(dir), std::move(stem), cfg_.out.empty(),
                                    [sink](std::string_view line) { sink->Message(line); });
}

void runServices::dumpRejectedPage(const plan::Page* page) {
  // No page, or dumps not yet opened, does nothing; a page that fails to marshal is skipped
  // silently.
  if (page == nullptr || raws_ == nullptr) return;
  auto text = jsonx::Marshal(*page);
  if (!text) return;
  saveRaw("page", *text);
}

void runServices::rawPhaseFailed(std::string_view phase) {
  if (raws_ == nullptr) return;
  std::vector<std::string> kept = raws_->kept(phase);
  if (kept.empty()) return;
  message("orvinta: raw responses of the failed phase saved for diagnosis: " +
          base::JoinStrings(kept, ", ") + "\n");
}

base::Expected<void> runServices::phasePreflight(const base::Context& ctx, std::string_view phase,
                                                 base::Duration perCall) {
  // The current phase is recorded before any check, even when the budget checks below are skipped.
  curPhase_ = std::string(phase);
  // Without a positive total budget, or without a context deadline, a phase always starts.
  if (cfg_.totalBudget <= base::Duration(0)) return {};
  auto deadline = ctx.Deadline();
  if (!deadline) return {};
  const std::string quoted = base::Quote(phase);
  if (auto err = ctx.Err()) {
    // A cancellation passes through unchanged; any other context error means the deadline has
    // passed, and is reported as an exhausted budget wrapping the sentinel.
    if (err->Is(base::ErrCanceled())) return base::Unexpected(*err);
    return base::Unexpected(base::Error::Wrap(
        ErrRunBudgetExhausted().Message() + ": deadline already passed before phase " + quoted,
        ErrRunBudgetExhausted()));
  }
  const base::Duration left = *deadline - base::Clock::now();
  // Less time left than kPhaseBudgetFloor refuses the phase; the message gives the time left in
  // whole seconds.
  if (left < kPhaseBudgetFloor) {
    return base::Unexpected(base::Error::Wrap(ErrRunBudgetExhausted().Message() + ": only " +
                                                  budgetSeconds(left) + " left before phase " +
                                                  quoted + " \u2014 not starting it",
                                              ErrRunBudgetExhausted()));
  }
  // Time above the floor but below the per-call budget only writes a debug line; the phase still
  // runs.
  if (left < perCall) {
    debugf("run budget: " + budgetSeconds(left) + " left, phase " + quoted +
           " may not fit its per-call budget " + base::FormatDuration(perCall) +
           " \u2014 attempting anyway");
  }
  return {};
}

bool runServices::budgetExhausted(const base::Context& ctx) const {
  if (cfg_.totalBudget <= base::Duration(0)) return false;
  auto err = ctx.Err();
  // Only a passed deadline with a budget set counts; a cancelled run gives false.
  return err && err->Is(base::ErrDeadlineExceeded());
}

bool runServices::budgetFailure(const base::Context& ctx, const base::Error& err) const {
  // True for a refusal from phasePreflight (the sentinel in the chain) or for a context whose
  // deadline has passed.
  return err.Is(ErrRunBudgetExhausted()) || budgetExhausted(ctx);
}

std::string runServices::budgetFailureText(std::string_view what) const {
  return budgetFailureMessage(cfg_.totalBudget, cfg_.budgetSource, what);
}

base::Time runServices::localNow() const {
  if (seams_ != nullptr && seams_->LocalNow) return seams_->LocalNow();
  return base::Time::NowLocal();
}

size_t runServices::artifactLimit() const noexcept {
  // A seam limit of 0 means replay's own limit.
  if (seams_ != nullptr && seams_->ArtifactLimit != 0) return seams_->ArtifactLimit;
  return runart::kMaxArtifactBytes;
}

void runServices::warn(std::string text) {
  message("orvinta: " + text + "\n");
  // The stored text has no prefix or newline; it goes into the outcome's warnings.
  warnings_.push_back(std::move(text));
}

RunOutcome runServices::successOutcome(const Result& res,
                                       const std::vector<results::Result>* registry) const {
  RunOutcome o = successOutcomeOf(res, journal_.get(), registry);
  if (warnings_.empty()) return o;
  o.Warnings.insert(o.Warnings.end(), warnings_.begin(), warnings_.end());
  // Any warn call marks the run degraded, even when successOutcomeOf found it "ok"; these warnings
  // follow the ones derived from phases.
  o.Status = "degraded";
  return o;
}

base::Error runServices::wrapFailure(base::Error err) const {
  return failureOf(std::move(err), cfg_.outcomeTrack(), journal_.get());
}

RunOutcome successOutcomeOf(const Result& res, const runJournal* journal,
                            const std::vector<results::Result>* registry) {
  RunOutcome o;
  // Without a journal, there are no phases and the usage is taken from an empty list.
  o.Phases = journal != nullptr ? journal->snapshot() : std::vector<Phase>{};
  for (const Phase& p : o.Phases) {
    if (p.Outcome != "degraded") continue;
    std::string w = "phase " + p.Name + " degraded";
    if (!p.Error.empty()) w += ": " + p.Error;
    o.Warnings.push_back(std::move(w));
  }
  // Any origin containing "fallback" adds a warning and so makes the status "degraded".
  if (res.Origin.find("fallback") != std::string::npos) {
    o.Warnings.push_back("page built from heuristics: the LLM page plan failed after its retries");
  }
  o.Status = o.Warnings.empty() ? "ok" : "degraded";
  o.Usage = UsageOf(o.Phases);
  o.Track = res.Track;
  o.Report = OutcomeFile{res.ReportPath, res.ReportBytes};
  // The artifact's size is recorded as 0; only the report's bytes are known here.
  if (!res.ArtifactPath.empty()) o.RunArtifact = OutcomeFile{res.ArtifactPath, 0};
  // Registry counts appear only on the analysis track; a null registry gives zero for both the
  // total and the available count.
  if (res.Track == "analysis") {
    OutcomeRegistry r;
    if (registry != nullptr) {
      r.Total = static_cast<int64_t>(registry->size());
      for (const results::Result& x : *registry) r.Available += x.Available ? 1 : 0;
    }
    o.Registry = r;
  }
  o.Exit = OutcomeExit{kExitOK, std::string(ExitReason(kExitOK))};
  return o;
}

base::Error failureOf(base::Error err, std::string_view track, const runJournal* journal) {
  // An error that already carries a Failure is returned unchanged, so wrapping at several levels
  // keeps the innermost outcome.
  if (FailureOf(err) != nullptr) return err;
  RunOutcome o;
  o.Status = "failed";
  o.Track = std::string(track);
  o.Phases = journal != nullptr ? journal->snapshot() : std::vector<Phase>{};
  o.Usage = UsageOf(o.Phases);
  // The exit code and its reason come from the error itself.
  int code = ExitCodeOf(err);
  o.Exit = OutcomeExit{code, std::string(ExitReason(code))};
  return MakeFailure(std::move(err), std::move(o));
}

}  // namespace orvinta::report
