#pragma once

// Package report: one run of the pipeline, from the input bytes to the
// written page, its run artifact and the run's outcome.
//
// A front end hands Run a Request (the input bytes, the input's name and the
// run options) and gets back either a Result, or an error that carries a
// process exit code (ExitCodeOf, errors.h): an ExitError alone for decoding
// failures and the brief-plan guards, a Failure with its RunOutcome for
// everything later.
//
//   report::Runner runner{.Progress = &display, .Debug = debug};
//   auto res = runner.Run(ctx, std::move(request));
//   if (!res) return report::ExitCodeOf(res.error());
//
// A Runner holds nothing per run, so one Runner may serve concurrent runs
// (each has its own state); a shared Progress sink must then accept
// concurrent calls. Run starts no tasks of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plan/plan.h"
#include "report/errors.h"
#include "report/outcome.h"

namespace orvinta::report {

// Where a run reports its stages, warnings and debug lines. Stage labels are
// Russian. A run relies on two properties of a sink: Start while a stage is
// running is ignored, and Done or Fail with no stage running do nothing.
class Progress {
 public:
  virtual ~Progress() = default;
  // Ends the running stage as done.
  virtual void Done() = 0;
  // Ends the running stage as failed.
  virtual void Fail() = 0;
  // Writes one finished diagnostic line: "orvinta: ", the text and "\n". The
  // line is shown as it is; it is never a format.
  virtual void Message(std::string_view line) = 0;
  // Begins a stage.
  virtual void Start(std::string_view label) = 0;
  // Relabels the running stage.
  virtual void Update(std::string_view label) = 0;
};

struct Seams;

// The sink that drops everything; what a run without a sink reports to.
Progress& quietProgress();

// The run options, in the order of the command line's settings.
struct Options {
  bool Deep = false;   // analysis track instead of the visualization track
  bool NoLLM = false;  // no model calls: heuristic page; no run deadline
  std::string Title;   // page title override
  std::string Lang;    // report language as given; empty: the data's language
  std::string SystemPromptExtra;
  std::string Prompt;                // the reader's question
  std::optional<plan::Brief> Brief;  // an authored brief plan
  std::string Encoding;              // "auto" or empty for detection, else an encoding name
  std::string Format;                // empty for detection, else "csv", "json", ...
  std::string MetaData;              // an inline data contract, used without MetaPath
  std::string MetaPath;              // a data contract file
  std::string Out;                   // fixed report path; empty: an automatic name
  std::string OutDir;                // folder of automatic names; empty: "."
  bool NoRunArtifact = false;        // no ".run.json" beside the page
  base::Duration TotalBudget{0};     // total model budget of the run; 0: off
  std::string BudgetSource;          // where the budget came from, for messages
  std::string Version;               // program version
  std::string Commit;                // source commit
};

// What a front end hands to a run. Data is moved into the run, which decodes
// it in place; Name is the input's base name (empty for standard input).
// SharedData, when set, holds the input bytes in Data's place (a mapped file,
// say), and the run reads them where they lie.
struct Request : Options {
  std::string Data;
  std::string Name;
  base::SharedBytes SharedData;
};

// What a successful run gives back.
struct Result {
  std::string ReportPath;  // Out as given, or the automatic path
  int64_t ReportBytes = 0;
  std::string ArtifactPath;  // empty when no run artifact was written
  std::string HTML;          // the page
  std::string Track;         // "visualization", "analysis" or "brief"
  std::string Origin;        // where the page plan came from
  RunOutcome Outcome;
};

struct Runner {
  // Sink for stage lines, warnings and debug lines; none: quietProgress.
  report::Progress* Progress = nullptr;
  // Debug lines are written only when set.
  bool Debug = false;
  // What the run uses of the outside world in place of the program's own
  // (seams.h); none: the program's.
  const report::Seams* Seams = nullptr;

  // One run: decode, resolve the format, choose the track and write the
  // page. Errors carry their exit code (ExitCodeOf); all but the decoding
  // and brief-plan-guard errors carry a Failure with the run's outcome.
  base::Expected<Result> Run(const base::Context& ctx, Request req) const;
};

}  // namespace orvinta::report
