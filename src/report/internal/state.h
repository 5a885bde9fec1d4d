#pragma once

// One run as its parts: the configuration it was given (config.h), its
// services (services.h), the model access of its model tracks (model.h) and
// the few facts that one step learns and a later one reads. A runState is
// made by Runner::Run for that one call, lives on its task and is never
// shared between runs. The tracks (tracks.h) and the model phases work on it
// and call one another directly. Nothing outside the run reaches into it:
// what a caller or a test puts in place of the outside world goes in through
// the runner's seams (report/seams.h) and the file layer (outfile.h).

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "report/internal/config.h"
#include "report/internal/model.h"
#include "report/internal/pages.h"
#include "report/internal/services.h"
#include "report/report.h"
#include "results/results.h"
#include "runart/runart.h"

namespace orvinta::report {

// What page planning gives.
struct pagePlan {
  plan::Page page;
  std::optional<RunMeta> meta;                           // absent whenever planning failed
  std::string note;                                      // for the debug output; may be empty
  std::optional<std::vector<results::Result>> registry;  // the analysis track's results
  // Per section, what the validation of its chart computed, for SectionAggs;
  // may be empty.
  std::vector<std::optional<plan::ChartAggregate>> aggregates;
};

// What the run artifact of the table tracks is built from.
struct artifactInputs {
  const InputBytes& decoded;
  std::string_view format;
  const RunMeta& meta;
  std::span<const llm::DatasetRef> refs;
  const plan::Page& page;
  const std::vector<results::Result>* registry;  // null on the visualization track
  std::span<const ExtractedDataset> extracted;
  std::span<const parser::Table> tables;
};

struct runState {
  // opts are moved into the configuration; the input bytes are not part of
  // the state.
  runState(const Runner& runner, Options opts, std::string inputName);
  runState(const runState&) = delete;
  runState& operator=(const runState&) = delete;

  const runConfig cfg;
  runServices svc;
  modelAccess model;

  // What the data contract told the run (applyContract).
  contractFacts contract;
  // Run notes that reach the page's run notes later; the brief-plan phase
  // adds one when it is lost.
  std::vector<std::string> carriedNotes;
  // The conclusion kind of the findings phase (analysis track).
  std::string findingsKind;
  // The run artifact's record of the decoded input, taken beside the parse
  // when an artifact is to be written, so that the bytes can go once they
  // are parsed; absent otherwise.
  std::optional<runart::InputInfo> parsedInput;

  // lang when set, else the data language of the run's tables (computed on
  // the first call, which gives the tables).
  std::string reportLang(std::span<const parser::Table> tables);
  // The data contract of the configuration on refs, its facts kept.
  base::Expected<void> applyMeta(std::span<llm::DatasetRef> refs);
  // A model client for the settings, with the run's prompt options.
  llm::Client newModelClient(const llm::Resolved& settings);

 private:
  std::optional<std::string> dataLang_;
};

// ---- Writing the run's files (output.cc) ----

// The page at the configuration's out (removing the artifact of an earlier
// run at its sidecar path just before the page takes its name), else under
// the first automatic name in outDir that neither a page nor an artifact
// holds. Errors (exit code 5) have failed the stage.
base::Expected<std::string> writeReportFile(const runConfig& cfg, runServices& svc,
                                            std::string_view page, std::string_view kind);
// Streams the artifact into a temporary file and moves it to the sidecar
// path of the page; gives the bytes written. The first error is returned and
// no file is left.
base::Expected<size_t> writeRunArtifact(std::string_view reportPath,
                                        const runart::Artifact& artifact);
// Removes whatever lies at the sidecar path of reportPath; a removal that
// fails is a message, not an error.
void removeStaleSidecar(const runServices& svc, std::string_view reportPath);
// The digest and length of the decoded input for the artifact's "input"
// record: those taken beside the parse (decoded may then be gone), else
// those of decoded, computed now.
void describeInput(const std::optional<runart::InputInfo>& parsed, const InputBytes& decoded,
                   runart::InputInfo& out);
// Writes the artifact beside the page at path; a failure only warns (the
// run goes on with no artifact path). Returns the artifact's path or empty.
// An artifact over the size replay reads is a warning of the run
// (runServices::warn).
std::string writeArtifactBeside(runServices& svc, std::string_view path,
                                const std::function<base::Expected<size_t>()>& write);

}  // namespace orvinta::report
