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
#include "report/internal/tracks.h"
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

std::optional<std::map<std::string, std::string>> briefPromptVersions(const runJournal* journal) {
  if (journal == nullptr) return std::nullopt;
  const std::map<std::string, std::string>& table = promptVersions();
  std::map<std::string, std::string> out;
  for (const Phase& p : journal->snapshot()) {
    if (auto it = table.find(p.Name); it != table.end()) out.insert(*it);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

runart::Artifact briefTrack::artifact(const InputBytes& decoded, std::string_view format,
                                      const parser::Table& table, std::string_view lang,
                                      const plan::Brief& brief, const RunMeta& meta) const {
  const runConfig& cfg = run_.cfg;
  const runJournal* journal = run_.svc.journalIfOpened();
  runart::Artifact a;
  a.CreatedAt = base::FormatRFC3339(base::Time::FromUnix(base::Time::Now().UnixSeconds(), 0));
  a.Tool = cfg.toolLabel();
  a.Version = cfg.version;
  a.Commit = cfg.commit;
  a.Model = run_.model.runModel();
  a.BaseURL = run_.model.runBaseURL();
  a.Track = std::string(kTrackBrief);
  a.Lang = std::string(lang);
  a.PromptVersions = briefPromptVersions(journal);
  a.Input.Name = artifactInputName(cfg.inputName);
  a.Input.Format = std::string(format);
  describeInput(run_.parsedInput, decoded, a.Input);
  a.Datasets.push_back(runart::DatasetRecord{std::string(kDefaultDataset), {}, table, {}, {}});
  a.RunMeta = meta;
  a.Title = cfg.title;
  a.Brief = brief;
  if (journal != nullptr) a.Phases = journal->snapshot();
  return a;
}

base::Expected<Result> briefTrack::run(const InputBytes& decoded, std::string_view format,
                                       const parser::Table& table, std::string_view origin,
                                       const plan::Brief& brief) {
  const runConfig& cfg = run_.cfg;
  runServices& svc = run_.svc;
  Progress& prog = svc.progress();

  // The plan's own rules, then its fit to the table.
  if (auto ok = plan::ValidateBriefStructure(brief); !ok) {
    return svc.failStage(kExitInput, ok.error(), "brief plan: " + ok.error().Message());
  }
  if (auto ok = plan::BindBrief(table, brief); !ok) {
    return svc.failStage(kExitInput, ok.error(),
                         "brief plan does not bind to the data: " + ok.error().Message());
  }

  // The plan's computations over the table.
  prog.Start(kStageBriefExec);
  auto run = ExecuteBrief(brief, table);
  if (!run) return svc.failStage(kExitGeneric, run.error(), "brief plan: " + run.error().Message());
  prog.Done();

  // The run's records and the page's data.
  prog.Start(kStageRender);
  const std::string lang = !cfg.lang.empty() ? cfg.lang : brief.Lang;
  RunMeta meta;
  meta.Track = std::string(kTrackBrief);
  meta.Origin = std::string(origin);
  meta.Tool = cfg.toolLabel();
  meta.Notes = briefRunNotes(*run);
  meta.Model = run_.model.runModel();
  const render::BriefPageData data = BriefPageDataOf(*run, lang, brief);

  // The page itself.
  const plan::NamedTable named[] = {
      plan::NamedTable{std::string(kDefaultDataset), table, std::nullopt, nullptr}};
  PageOptions options;
  options.Title = cfg.title;
  options.Lang = lang;
  options.Meta = meta;
  auto html = render::RenderBriefPage(named, data, options);
  if (!html) return svc.failStage(kExitGeneric, html.error(), render::ErrorText(html.error()));

  // The page is written only after every step that can fail.
  ORVINTA_ASSIGN_OR_RETURN(std::string path, writeReportFile(cfg, svc, *html, kTrackBrief));
  prog.Done();

  // The run artifact: its failure is not the run's. As on the table tracks,
  // no older artifact is beside the page.
  std::string artifactPath;
  if (!cfg.noRunArtifact) {
    const runart::Artifact a = artifact(decoded, format, table, lang, brief, meta);
    artifactPath = writeArtifactBeside(svc, path, [&] { return writeRunArtifact(path, a); });
  }

  // What the caller is told.
  Result res;
  res.ReportPath = std::move(path);
  res.ReportBytes = static_cast<int64_t>(html->size());
  res.ArtifactPath = std::move(artifactPath);
  res.HTML = std::move(*html);
  res.Track = std::string(kTrackBrief);
  res.Origin = std::string(origin);
  res.Outcome = svc.successOutcome(res, nullptr);
  return res;
}

base::Expected<plan::Brief> briefTrack::planPhase(const base::Context& ctx,
                                                  const llm::Client& client,
                                                  std::string_view question,
                                                  std::span<const llm::DatasetRef> refs,
                                                  const llm::Resolved& settings) {
  auto got = runPhaseN<plan::Brief>(
      ctx, run_.svc, kPhaseBriefPlan, kStageBriefPlan, settings.Timeout, kPhaseRetries,
      [&](const base::Context& c, const std::vector<std::string>& prev) {
        return client.BriefPlan(c, question, run_.cfg.lang, refs, prev);
      });
  if (!got) return base::Unexpected(AnnotateTimeout(got.error(), settings));
  return got;
}

base::Expected<std::optional<Result>> briefTrack::tryQuestion(const base::Context& ctx,
                                                              const InputBytes& decoded,
                                                              std::string_view format,
                                                              const parser::Table& table) {
  const runConfig& cfg = run_.cfg;
  runServices& svc = run_.svc;
  const std::string_view question = base::TrimSpace(cfg.prompt);
  if (question.empty() || cfg.deep || cfg.noLLM || cfg.brief) return std::optional<Result>{};

  // The model settings, kept for the rest of the run.
  auto settings = run_.model.resolveSettings();
  if (!settings) {
    svc.message("orvinta: brief plan phase skipped: " + settings.error().Message() +
                " (composing the regular report)\n");
    return std::optional<Result>{};
  }
  run_.model.setFitContext(*settings);

  // The one table's reference under the data contract; the regular
  // report applies the contract again and reports its error there.
  std::vector<llm::DatasetRef> refs = tableRefs(std::span(&table, 1), {});
  if (auto ok = run_.applyMeta(refs); !ok) {
    svc.message("orvinta: brief plan phase skipped: " + ok.error().Message() + "\n");
    return std::optional<Result>{};
  }

  // The brief plan phase against the model.
  llm::Client client = run_.newModelClient(*settings);
  auto brief = planPhase(ctx, client, question, refs, *settings);

  // Once a plan came back, the run is the brief track's, whatever it gives.
  if (brief) {
    auto res = run(decoded, format, table, kLLMBriefOrigin, *brief);
    if (!res) return base::Unexpected(std::move(res).error());
    return std::optional<Result>(std::move(*res));
  }

  // An authentication failure ends the run; a cancelled run ends too, as
  // no one waits for the regular report; every other failure gives way to it.
  const base::Error& err = brief.error();
  if (auto exit = authFailure(err)) return base::Unexpected(*exit);
  if (runCancelled(ctx)) return base::Unexpected(abortedFailure(ctx, err, "brief plan phase"));
  svc.journal().markDegraded(kPhaseBriefPlan);
  run_.carriedNotes.push_back(std::string(kBriefLostNote));
  svc.message("orvinta: brief plan phase lost after retry \u2014 composing the regular report (" +
              err.Message() + ")\n");
  return std::optional<Result>{};
}

}  // namespace orvinta::report
