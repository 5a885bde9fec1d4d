// The brief track of a run: a brief plan, authored or asked of the model for
// a reader's question, checked and bound to the one table, executed, turned
// into the brief page, written, and stored in the run artifact beside it.

#include <utility>

#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "render/brief.h"
#include "report/brief.h"
#include "report/internal/phase.h"
#include "report/internal/state.h"
#include "report/outfile.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kBriefLostNote =
    "brief plan phase lost: the regular visualization report was composed instead";

}  // namespace

std::vector<std::string> briefRunNotes(const BriefRun& run) {
  std::vector<std::string> notes;
  for (const BriefResult& r : run.Results()) {
    if (r.Insufficient.empty()) continue;
    notes.push_back("computation " + base::Quote(r.ID) + ": " + r.Insufficient);
  }
  return notes;
}

std::optional<std::map<std::string, std::string>> briefPromptVersions(const runState& st) {
  if (!st.journal) return std::nullopt;
  const std::map<std::string, std::string>& table = promptVersions();
  std::map<std::string, std::string> out;
  for (const Phase& p : st.journal->snapshot()) {
    if (auto it = table.find(p.Name); it != table.end()) out.insert(*it);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

runart::Artifact buildBriefArtifact(const runState& st, std::string_view inputName,
                                    const InputBytes& decoded, std::string_view format,
                                    const parser::Table& table, std::string_view lang,
                                    const plan::Brief& brief, const RunMeta& meta) {
  runart::Artifact a;
  a.CreatedAt = base::FormatRFC3339(base::Time::FromUnix(base::Time::Now().UnixSeconds(), 0));
  a.Tool = st.toolLabel();
  a.Version = st.version;
  a.Commit = st.commit;
  a.Model = st.runModel();
  a.BaseURL = st.runBaseURL();
  a.Track = std::string(kTrackBrief);
  a.Lang = std::string(lang);
  a.PromptVersions = briefPromptVersions(st);
  a.Input.Name = artifactInputName(inputName);
  a.Input.Format = std::string(format);
  st.describeInput(decoded, a.Input);
  a.Datasets.push_back(runart::DatasetRecord{std::string(kDefaultDataset), {}, table, {}, {}});
  a.RunMeta = meta;
  a.Title = st.title;
  a.Brief = brief;
  if (st.journal) a.Phases = st.journal->snapshot();
  return a;
}

base::Expected<Result> runBriefPlan(runState& st, std::string_view inputName,
                                    const InputBytes& decoded, std::string_view format,
                                    const parser::Table& table, std::string_view origin,
                                    const plan::Brief& brief) {
  // The plan's own rules, then its fit to the table.
  if (auto ok = plan::ValidateBriefStructure(brief); !ok) {
    st.prog->Fail();
    return base::Unexpected(
        FailCause(kExitInput, ok.error(), "brief plan: " + ok.error().Message()));
  }
  if (auto ok = plan::BindBrief(table, brief); !ok) {
    st.prog->Fail();
    return base::Unexpected(FailCause(
        kExitInput, ok.error(), "brief plan does not bind to the data: " + ok.error().Message()));
  }

  // The plan's computations over the table.
  st.prog->Start(kStageBriefExec);
  auto run = ExecuteBrief(brief, table);
  if (!run) {
    st.prog->Fail();
    return base::Unexpected(
        FailCause(kExitGeneric, run.error(), "brief plan: " + run.error().Message()));
  }
  st.prog->Done();

  // The run's records and the page's data.
  st.prog->Start(kStageRender);
  const std::string lang = !st.lang.empty() ? st.lang : brief.Lang;
  RunMeta meta;
  meta.Track = std::string(kTrackBrief);
  meta.Origin = std::string(origin);
  meta.Tool = st.toolLabel();
  meta.Notes = briefRunNotes(*run);
  meta.Model = st.runModel();
  const render::BriefPageData data = BriefPageDataOf(*run, lang, brief);

  // The page itself.
  const plan::NamedTable named[] = {
      plan::NamedTable{std::string(kDefaultDataset), table, std::nullopt, nullptr}};
  PageOptions options;
  options.Title = st.title;
  options.Lang = lang;
  options.Meta = meta;
  auto html = render::RenderBriefPage(named, data, options);
  if (!html) {
    st.prog->Fail();
    return base::Unexpected(FailCause(kExitGeneric, html.error(), render::ErrorText(html.error())));
  }

  // The page is written only after every step that can fail.
  ORVINTA_ASSIGN_OR_RETURN(std::string path, st.writeReportFile(*html, inputName, kTrackBrief));
  st.prog->Done();

  // The run artifact: its failure is not the run's.
  std::string artifactPath;
  if (!st.noRunArtifact) {
    const runart::Artifact artifact =
        buildBriefArtifact(st, inputName, decoded, format, table, lang, brief, meta);
    // As on the table tracks, no older artifact is beside the page.
    if (auto ok = st.writeRunArtifact(path, artifact); !ok) {
      st.message("orvinta: run artifact not written: " + ok.error().Message() + "\n");
    } else {
      artifactPath = SidecarPath(path);
      st.debugf("run artifact: " + artifactPath);
    }
  }

  // What the caller is told.
  Result res;
  res.ReportPath = std::move(path);
  res.ReportBytes = static_cast<int64_t>(html->size());
  res.ArtifactPath = std::move(artifactPath);
  res.HTML = std::move(*html);
  res.Track = std::string(kTrackBrief);
  res.Origin = std::string(origin);
  res.Outcome = st.buildSuccessOutcome(res, nullptr);
  return res;
}

base::Expected<plan::Brief> briefPlanPhase(runState& st, const base::Context& ctx,
                                           const llm::Client& client, std::string_view question,
                                           std::span<const llm::DatasetRef> refs,
                                           const llm::Resolved& settings) {
  auto got = runPhaseN<plan::Brief>(
      ctx, st, kPhaseBriefPlan, kStageBriefPlan, settings.Timeout, kPhaseRetries,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.BriefPlan(c, question, st.lang, refs, prev);
      });
  if (!got) return base::Unexpected(AnnotateTimeout(got.error(), settings));
  return got;
}

base::Expected<std::optional<Result>> tryBriefPlan(runState& st, const base::Context& ctx,
                                                   std::string_view inputName,
                                                   const InputBytes& decoded,
                                                   std::string_view format,
                                                   const parser::Table& table) {
  const std::string_view question = base::TrimSpace(st.prompt);
  if (question.empty() || st.deep || st.noLLM || st.brief) return std::optional<Result>{};

  // The model settings, kept for the rest of the run.
  auto settings = st.resolveSettings();
  if (!settings) {
    st.message("orvinta: brief plan phase skipped: " + settings.error().Message() +
               " (composing the regular report)\n");
    return std::optional<Result>{};
  }
  st.setFitContext(*settings);

  // The one table's reference under the data contract; the regular
  // report applies the contract again and reports its error there.
  std::vector<llm::DatasetRef> refs = st.steps.tableRefs(std::span(&table, 1), {});
  if (auto ok = st.applyMeta(refs); !ok) {
    st.message("orvinta: brief plan phase skipped: " + ok.error().Message() + "\n");
    return std::optional<Result>{};
  }

  // The brief plan phase against the model.
  ORVINTA_ASSIGN_OR_RETURN(llm::Client client, st.newModelClient(*settings));
  auto brief = briefPlanPhase(st, ctx, client, question, refs, *settings);

  // Once a plan came back, the run is the brief track's, whatever it gives.
  if (brief) {
    auto res =
        st.steps.runBriefPlan(st, inputName, decoded, format, table, kLLMBriefOrigin, *brief);
    if (!res) return base::Unexpected(std::move(res).error());
    return std::optional<Result>(std::move(*res));
  }

  // An authentication failure ends the run; a cancelled run ends too, as
  // no one waits for the regular report; every other failure gives way to it.
  const base::Error& err = brief.error();
  if (auto exit = st.uniformPhaseFailure(err)) return base::Unexpected(*exit);
  if (runState::runCancelled(ctx)) {
    return base::Unexpected(runState::abortedFailure(ctx, err, "brief plan phase"));
  }
  st.journalRef().markDegraded(kPhaseBriefPlan);
  st.pushDegradationNote(std::string(kBriefLostNote));
  st.message("orvinta: brief plan phase lost after retry \u2014 composing the regular report (" +
             err.Message() + ")\n");
  return std::optional<Result>{};
}

}  // namespace orvinta::report
