// The table track: the tables' references under the data contract, the page
// plan, one aggregate per section, the page, its file and the run artifact.

#include <optional>
#include <utility>

#include "base/parallel.h"
#include "base/sha256.h"
#include "base/time.h"
#include "jsonx/jsonx.h"
#include "render/render.h"
#include "report/internal/tracks.h"
#include "report/outfile.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kOriginHeuristics = "heuristics (--no-llm)";
constexpr std::string_view kTrackVisualization = "visualization";
constexpr std::string_view kDeepWithoutLLM =
    "--deep requires the LLM: autonomous analysis cannot run with --no-llm heuristics";

}  // namespace

// Counts datasets with a verified origin and anchored rows, meaning rows with a non-empty
// RowSources entry. A row counts as confirmed only if BindingConfirmed has a true entry at the
// same index, so a shorter BindingConfirmed leaves its missing rows unconfirmed. Example: one
// verified dataset with RowSources {"a","","b"} and BindingConfirmed {true,false} gives 1 of 1
// datasets and 1 of 2 anchored rows.
std::string groundingNote(std::span<const ExtractedDataset> extracted, std::string_view lang) {
  size_t verified = 0;
  size_t anchored = 0;
  size_t confirmed = 0;
  for (const ExtractedDataset& d : extracted) {
    if (d.VerifiedOrigin) ++verified;
    for (size_t i = 0; i < d.RowSources.size(); ++i) {
      if (d.RowSources[i].empty()) continue;
      ++anchored;
      if (i < d.BindingConfirmed.size() && d.BindingConfirmed[i]) ++confirmed;
    }
  }
  const std::string v = std::to_string(verified);
  const std::string n = std::to_string(extracted.size());
  const std::string c = std::to_string(confirmed);
  const std::string a = std::to_string(anchored);
  // Only the exact value "ru" picks the Russian text; any other language gets the English one.
  if (lang == "ru") {
    return "Заземление извлечения: каждое число каждого датасета присутствует в исходном "
           "документе; у " +
           v + " из " + n + " датасетов есть проверенные цитаты; привязка строк подтверждена у " +
           c + " из " + a +
           " строк с якорями. Проверки присутствия и привязки не доказывают полноту охвата "
           "документа.";
  }
  return "Extraction grounding: every number of every dataset is present in the source document; " +
         v + " of " + n + " datasets carry verified quotes; row binding confirmed for " + c +
         " of " + a +
         " anchored rows. Presence and binding checks do not prove full coverage of the document.";
}

// The stages run in a fixed order: profile, plan, transform, render with file write, then the
// optional artifact. A failing stage returns through failStage before any later stage starts. When
// extracted is empty, no grounding note is added and the provenance view is built from nothing.
base::Expected<Result> tableTrack::run(const base::Context& ctx, const InputBytes& decoded,
                                       std::string_view format,
                                       std::span<const parser::Table> tables,
                                       std::span<const ExtractedDataset> extracted) {
  runServices& svc = run_.svc;
  Progress& prog = svc.progress();

  // The tables' references under the data contract.
  prog.Start(kStageProfile);
  std::vector<llm::DatasetRef> refs = tableRefs(tables, extracted);
  // applyMeta receives refs as a mutable span, so the contract can change the references before
  // planning and aggregation read them.
  if (auto ok = run_.applyMeta(refs); !ok) return svc.failStage(ok.error());
  prog.Done();

  // The page plan; its stages close themselves.
  ORVINTA_ASSIGN_OR_RETURN(pagePlan pp, planPage(ctx, tables, refs));
  if (!pp.note.empty()) svc.debugf(pp.note);

  // How well the extracted numbers are grounded.
  if (!extracted.empty() && pp.meta) {
    pp.meta->Notes.push_back(
        groundingNote(extracted, render::CanonicalLang(run_.reportLang(tables))));
  }

  // One aggregated table per section.
  prog.Start(kStageTransform);
  auto aggs = SectionAggs(pp.page, tables, refs, pp.aggregates);
  if (!aggs) return svc.failStage(aggs.error());
  prog.Done();

  // What the renderer takes beside the page.
  prog.Start(kStageRender);
  std::vector<plan::NamedTable> named = NamedTables(tables, refs);
  PageOptions options;
  options.Title = run_.cfg.title;
  // reportLang is cached, so this second call does not detect the language again.
  options.Lang = run_.reportLang(tables);
  options.Meta = pp.meta;
  if (pp.registry) options.Registry = *pp.registry;
  options.Provenance = provenanceView(extracted);
  options.Units = AxisUnitsOf(refs);

  // The page itself.
  auto html = render::RenderPage(pp.page, *aggs, named, options);
  if (!html) return svc.failStage(kExitGeneric, html.error(), render::ErrorText(html.error()));

  // The page is written only after every step that can fail.
  ORVINTA_ASSIGN_OR_RETURN(
      std::string path,
      writeReportFile(run_.cfg, svc, *html, run_.cfg.deep ? "analysis" : "report"));
  // The render stage closes only after the file is written, so a failed write returns with the
  // stage still open for the failure path.
  prog.Done();

  // The run artifact: its failure is not the run's. A failed write leaves
  // nothing, and no older artifact is there: the page writer removed it, or
  // the automatic name was chosen free of one.
  const std::vector<results::Result>* registry = pp.registry ? &*pp.registry : nullptr;
  std::string artifactPath;
  // The artifact is skipped when it is turned off or the plan produced no meta, and artifactPath
  // then stays empty. The lambda builds the artifact only when writeArtifactBeside calls it.
  if (!run_.cfg.noRunArtifact && pp.meta) {
    artifactInputs in{decoded, format, *pp.meta, refs, pp.page, registry, extracted, tables};
    artifactPath =
        writeArtifactBeside(svc, path, [&] { return writeRunArtifact(path, artifact(in)); });
  }

  // What the caller is told.
  Result res;
  res.ReportPath = std::move(path);
  res.ReportBytes = static_cast<int64_t>(html->size());
  res.ArtifactPath = std::move(artifactPath);
  res.HTML = std::move(*html);
  if (pp.meta) {
    // Track and Origin stay empty when the plan has no meta.
    res.Track = pp.meta->Track;
    res.Origin = pp.meta->Origin;
  }
  // Called last because successOutcome reads the fully filled res.
  res.Outcome = svc.successOutcome(res, registry);
  return res;
}

base::Expected<pagePlan> tableTrack::planPage(const base::Context& ctx,
                                              std::span<const parser::Table> tables,
                                              std::vector<llm::DatasetRef>& refs) {
  // With --no-llm the page is planned by heuristics; otherwise the model plans it.
  if (run_.cfg.noLLM) return heuristicPlan(tables, refs);
  return modelPages(run_).plan(ctx, tables, refs);
}

base::Expected<pagePlan> tableTrack::heuristicPlan(std::span<const parser::Table> tables,
                                                   std::span<const llm::DatasetRef> refs) {
  // Deep mode is refused with the input exit code before any heuristic stage starts.
  if (run_.cfg.deep) return base::Unexpected(Fail(kExitInput, std::string(kDeepWithoutLLM)));
  RunMeta meta;
  meta.Track = std::string(kTrackVisualization);
  meta.Origin = std::string(kOriginHeuristics);
  meta.Tool = run_.cfg.tableToolLabel();
  run_.svc.progress().Start(kStageHeuristics);
  // The page's language, when the data decides it, is counted beside the
  // charts' checks, which keep only as many cores busy as there are charts.
  std::optional<base::Expected<heuristicPageResult>> hp;
  // Task 0 builds the page and may fill meta through its pointer. Task 1 only fills the language
  // cache, so later reportLang calls find the value already there. Only task 0 writes hp.
  base::ParallelFor(2, [&](size_t task) {
    if (task == 0) {
      hp = heuristicPage(tables, refs, &meta, {});
    } else {
      run_.reportLang(tables);
    }
  });
  // A heuristic failure is closed through failStage; Done runs only on success.
  if (!*hp) return run_.svc.failStage(hp->error());
  run_.svc.progress().Done();
  pagePlan pp;
  pp.page = std::move((*hp)->page);
  pp.meta = std::move(meta);
  pp.note = std::move((*hp)->note);
  pp.aggregates = std::move((*hp)->aggregates);
  return pp;
}

runart::Artifact tableTrack::artifact(const artifactInputs& in) {
  const runConfig& cfg = run_.cfg;
  runart::Artifact a;
  // Building the time from whole Unix seconds with zero nanoseconds drops the sub-second part of
  // the timestamp.
  a.CreatedAt = base::FormatRFC3339(base::Time::FromUnix(base::Time::Now().UnixSeconds(), 0));
  a.Tool = cfg.tableToolLabel();
  a.Version = cfg.version;
  a.Commit = cfg.commit;
  // The model name and base URL are recorded only when model settings were resolved during the
  // run.
  if (run_.model.resolved()) {
    a.Model = run_.model.runModel();
    a.BaseURL = run_.model.runBaseURL();
  }
  a.Track = in.meta.Track;
  a.Lang = run_.reportLang(in.tables);
  a.PromptVersions = promptVersions();
  a.Input.Name = artifactInputName(cfg.inputName);
  a.Input.Format = std::string(in.format);
  describeInput(run_.parsedInput, in.decoded, a.Input);
  a.Datasets.reserve(in.refs.size());
  for (const llm::DatasetRef& r : in.refs) {
    a.Datasets.push_back(
        runart::DatasetRecord{r.Name, r.Description, r.Table, r.Semantics, r.ObservationUnit});
  }
  a.Page = in.page;
  a.RunMeta = in.meta;
  // The registry and its hash are written only when the registry exists and is non-empty. The hash
  // covers the JSON form, and stays unset if marshalling fails.
  if (in.registry != nullptr && !in.registry->empty()) {
    a.Registry = *in.registry;
    if (auto text = jsonx::Marshal(*in.registry)) a.RegistrySHA256 = base::Sha256Hex(*text);
  }
  a.FindingsKind = run_.findingsKind;
  a.Provenance = provenanceView(in.extracted);
  a.Title = cfg.title;
  // Phases and operations are recorded only when a journal was opened.
  if (const runJournal* journal = run_.svc.journalIfOpened()) {
    a.Phases = journal->snapshot();
    a.Operations = journal->operations();
  }
  return a;
}

}  // namespace orvinta::report
