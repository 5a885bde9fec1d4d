// The text track: the model extracts datasets from free text, and the table
// track runs on them.

#include <utility>

#include "report/internal/phase.h"
#include "report/internal/tracks.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kTextWithoutLLM =
    "text input requires the LLM: --no-llm cannot extract datasets from free text";

}  // namespace

// The checks run in order: --no-llm is refused, then settings must resolve, then the input must
// fit the byte budget. Only after that are datasets extracted and handed to the table track with
// format "text".
base::Expected<Result> textTrack::run(const base::Context& ctx, const InputBytes& decoded) {
  runServices& svc = run_.svc;
  if (run_.cfg.noLLM) return svc.failStage(kExitInput, std::string(kTextWithoutLLM));
  auto settings = run_.model.resolveSettings();
  if (!settings) {
    return svc.failStage(kExitLLMConfig, settings.error(), settings.error().Message());
  }
  const int64_t size = static_cast<int64_t>(decoded->size());
  // The budget is inclusive. With a budget of 1000, a 1000-byte text passes and a 1001-byte text
  // fails.
  if (size > settings->MaxInputBytes) {
    return svc.failStage(
        kExitInput,
        "text input is " + std::to_string(size) +
            " bytes, over the LLM_MAX_INPUT_BYTES budget of " +
            std::to_string(settings->MaxInputBytes) +
            " \u2014 raise the budget (env LLM_MAX_INPUT_BYTES / config max_input_bytes, up to 10 "
            "MiB) or split the document; silent truncation would cut numbers mid-record");
  }
  // The fit context is set from the settings before the client is created from them.
  run_.model.setFitContext(*settings);
  llm::Client client = run_.newModelClient(*settings);

  ORVINTA_ASSIGN_OR_RETURN(std::vector<ExtractedDataset> extracted,
                           extract(ctx, client, *decoded, *settings));
  std::vector<parser::Table> tables;
  tables.reserve(extracted.size());
  // Each dataset's table is copied in order, so tables[i] belongs to extracted[i] for the
  // grounding and provenance steps.
  for (const ExtractedDataset& d : extracted) tables.push_back(d.Table);
  return tableTrack(run_).run(ctx, decoded, "text", tables, extracted);
}

base::Expected<std::vector<ExtractedDataset>> textTrack::extract(const base::Context& ctx,
                                                                 llm::Client& client,
                                                                 std::string_view text,
                                                                 const llm::Resolved& settings) {
  runServices& svc = run_.svc;
  // The extraction runs as one phase under the settings' timeout.
  auto got = runPhase<std::vector<ExtractedDataset>>(
      ctx, svc, kPhaseExtract, kStageExtract, settings.Timeout,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.ExtractDatasets(c, text, prev);
      });
  if (got) return got;
  // The error is sorted in a fixed order: timeout annotation first, then auth, budget,
  // cancellation, invalid output, and finally a generic failure. An error that matches several
  // cases is reported as the first one that matches.
  base::Error err = AnnotateTimeout(got.error(), settings);
  if (auto exit = authFailure(err)) return base::Unexpected(*exit);
  if (svc.budgetFailure(ctx, err)) {
    return base::Unexpected(FailCause(kExitLLMFailed, err, svc.budgetFailureText("text extract")));
  }
  if (runCancelled(ctx) || err.Is(base::ErrCanceled())) {
    return base::Unexpected(abortedFailure(ctx, err, "text extract"));
  }
  if (err.Is(llm::ErrInvalidOutput())) {
    return base::Unexpected(FailCause(
        kExitLLMFailed, err, "llm extraction invalid after retry (" + err.Message() + ")"));
  }
  return base::Unexpected(
      FailCause(kExitLLMFailed, err, "llm extraction failed (" + err.Message() + ")"));
}

}  // namespace orvinta::report
