// The run driver: decoding, the brief-plan guards, the format, the tracks
// and the table-track steps, in the order a run takes them.

#include <sys/types.h>

#include <utility>

#include "base/fs.h"
#include "base/parallel.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "meta/meta.h"
#include "parser/parser.h"
#include "report/internal/state.h"
#include "report/outfile.h"

namespace orvinta::report {

namespace {

constexpr mode_t kOutDirMode = 0755;

constexpr std::string_view kBriefWithDeep =
    "--plan builds the page from the authored brief without LLM \u2014 it is incompatible with "
    "--deep (the analysis track plans its own page)";
constexpr std::string_view kBriefWithMeta =
    "--plan carries its own units in its units block \u2014 a --meta data contract cannot apply "
    "to it; fold the units into the plan";
constexpr std::string_view kBriefWithText =
    "--plan binds to tabular data; free text needs the extract phase first \u2014 extract once "
    "(orvinta text.txt), then pass the resulting dataset with --plan";
constexpr std::string_view kTextWithoutLLM =
    "text input requires the LLM: --no-llm cannot extract datasets from free text";

// Releases the run deadline on every way out of Run.
class deadlineRelease {
 public:
  explicit deadlineRelease(std::optional<base::Context> ctx) : ctx_(std::move(ctx)) {}
  ~deadlineRelease() {
    if (ctx_) ctx_->Cancel();
  }
  deadlineRelease(const deadlineRelease&) = delete;
  deadlineRelease& operator=(const deadlineRelease&) = delete;

 private:
  std::optional<base::Context> ctx_;
};

bool isMeasureRole(std::string_view role) {
  return role == semantics::kMeasureAdditive || role == semantics::kMeasureNonadditivePct ||
         role == semantics::kMeasureSnapshot || role == semantics::kMeasureUnlabeled;
}

std::string encodingList() {
  std::string out;
  for (std::string_view e : parser::Encodings()) {
    if (!out.empty()) out += '|';
    out += e;
  }
  return out;
}

// Parses the decoded input. When a run artifact is to be written, its
// digest of the same bytes is taken meanwhile on a second task, so that it
// adds nothing to the run's time.
base::Expected<parser::Table> parseBesideDigest(runState& st, const InputBytes& input,
                                                std::string_view format) {
  if (st.noRunArtifact) return parser::Parse(input, format);
  std::optional<base::Expected<parser::Table>> table;
  base::ParallelFor(2, [&](size_t task) {
    if (task == 0) {
      table = parser::Parse(input, format);
    } else {
      runart::InputInfo info;
      info.SHA256 = base::Sha256Hex(*input);
      info.Bytes = static_cast<int64_t>(input->size());
      st.parsedInput = std::move(info);
    }
  });
  return std::move(*table);
}

}  // namespace

base::Expected<void> checkRoleTypes(std::string_view dataset,
                                    std::span<const parser::Column> columns,
                                    const semantics::Overrides& overrides) {
  for (const parser::Column& c : columns) {
    auto it = overrides.find(c.Name);
    if (it == overrides.end()) continue;
    const semantics::Override& o = it->second;
    std::string_view type = parser::TypeName(c.Type);
    if (o.Role == semantics::kTime && c.Type != parser::Type::kDate) {
      return base::Unexpected("dataset " + base::Quote(dataset) + " column " + base::Quote(c.Name) +
                              " has role " + base::Quote(o.Role) + " but the column type is " +
                              std::string(type) + " (not a date) \u2014 fix the metadata file");
    }
    if ((isMeasureRole(o.Role) || o.Weight) && c.Type != parser::Type::kNumber) {
      std::string what = o.Role.empty() ? "weight" : o.Role;
      return base::Unexpected("dataset " + base::Quote(dataset) + " column " + base::Quote(c.Name) +
                              " has " + what + " semantics but the column type is " +
                              std::string(type) +
                              " (a measure must be numeric) \u2014 fix the metadata file");
    }
  }
  return {};
}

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

base::Expected<std::string> runState::resolveFormat(std::string_view inputName,
                                                    std::string_view decoded) {
  if (format.empty()) {
    ORVINTA_ASSIGN_OR_RETURN(parser::Format f, parser::Detect(inputName, decoded));
    return std::string(parser::FormatName(f));
  }
  parser::Format f;
  if (parser::ParseFormat(format, f)) return format;
  return base::Unexpected("unknown format " + base::Quote(format) +
                          " (want csv, json, md, yaml, toml or text)");
}

base::Expected<Result> runState::runText(const base::Context& ctx, const InputBytes& decoded,
                                         std::string_view inputName) {
  if (noLLM) {
    prog->Fail();
    return base::Unexpected(Fail(kExitInput, std::string(kTextWithoutLLM)));
  }
  auto settings = resolveSettings();
  if (!settings) {
    prog->Fail();
    return base::Unexpected(
        FailCause(kExitLLMConfig, settings.error(), settings.error().Message()));
  }
  const int64_t size = static_cast<int64_t>(decoded->size());
  if (size > settings->MaxInputBytes) {
    prog->Fail();
    return base::Unexpected(Fail(
        kExitInput,
        "text input is " + std::to_string(size) +
            " bytes, over the LLM_MAX_INPUT_BYTES budget of " +
            std::to_string(settings->MaxInputBytes) +
            " \u2014 raise the budget (env LLM_MAX_INPUT_BYTES / config max_input_bytes, up to 10 "
            "MiB) or split the document; silent truncation would cut numbers mid-record"));
  }
  setFitContext(*settings);
  ORVINTA_ASSIGN_OR_RETURN(llm::Client client, newModelClient(*settings));

  ORVINTA_ASSIGN_OR_RETURN(std::vector<ExtractedDataset> extracted,
                           steps.extractDatasets(*this, ctx, client, *decoded, *settings));
  std::vector<parser::Table> tables;
  tables.reserve(extracted.size());
  for (const ExtractedDataset& d : extracted) tables.push_back(d.Table);
  return report(ctx, inputName, decoded, "text", std::move(tables), std::move(extracted));
}

base::Expected<void> runState::applyMeta(std::span<llm::DatasetRef> refs) {
  std::optional<meta::File> contract;
  if (!metaFile.empty()) {
    auto f = meta::Load(metaFile);
    if (!f) return base::Unexpected(FailCause(kExitInput, f.error(), f.error().Message()));
    contract = std::move(*f);
  } else if (!metaData.empty()) {
    auto f = meta::Decode(metaData);
    if (!f) {
      return base::Unexpected(FailCause(kExitInput, f.error(), "meta: " + f.error().Message()));
    }
    contract = std::move(*f);
  } else {
    return {};
  }

  std::vector<std::string> names;
  names.reserve(refs.size());
  for (const llm::DatasetRef& r : refs) names.push_back(r.Name);
  if (auto ok = contract->ValidateDatasets(names); !ok) {
    return base::Unexpected(FailCause(kExitInput, ok.error(), ok.error().Message()));
  }
  for (llm::DatasetRef& r : refs) {
    auto ds = contract->Resolve(r.Name, r.Table.Columns());
    if (!ds) return base::Unexpected(FailCause(kExitInput, ds.error(), ds.error().Message()));
    if (auto ok = checkRoleTypes(r.Name, r.Table.Columns(), ds->Overrides); !ok) {
      return base::Unexpected(FailCause(kExitInput, ok.error(), "meta: " + ok.error().Message()));
    }
    r.Semantics = semantics::Resolve(r.Profile, ds->Overrides);
    r.ObservationUnit = ds->ObservationUnit;
    r.Grain = ds->Grain;
  }
  if (contract->Calendar) {
    calendar =
        results::Calendar{contract->Calendar->WeekStart, contract->Calendar->FiscalYearStart};
  }
  std::string_view goal = base::TrimSpace(contract->AnalysisGoal);
  if (!goal.empty()) analysisGoal = std::string(goal);
  return {};
}

base::Expected<std::string> runState::writeReportFile(std::string_view page,
                                                      std::string_view inputName,
                                                      std::string_view kind) {
  if (!out.empty()) {
    // An artifact at the sidecar path is of an earlier run: it goes before
    // the new page takes the name, never after, so that at no moment does
    // the page lie beside an artifact of another run. This run's artifact,
    // if any, comes after the page.
    if (auto ok = WriteAtomic(out, page, kPageMode, [&] { removeStaleSidecar(out); }); !ok) {
      prog->Fail();
      return base::Unexpected(
          FailCause(kExitWrite, ok.error(), "write " + out + ": " + ok.error().Message()));
    }
    return out;
  }
  if (auto ok = base::MkdirAll(effOutDir, kOutDirMode); !ok) {
    prog->Fail();
    return base::Unexpected(FailCause(kExitWrite, ok.error(),
                                      "create " + effOutDir + ": " + ok.error().Message() +
                                          " (set --out-dir or --out to pick another location)"));
  }
  std::string stem = AutoOutStem(inputName, kind, steps.localNow());
  auto path = WriteAutoNamed(effOutDir, stem, page);
  if (!path) {
    prog->Fail();
    return base::Unexpected(FailCause(
        kExitWrite, path.error(), "write report in " + effOutDir + ": " + path.error().Message()));
  }
  return *path;
}

base::Expected<Result> runState::report(const base::Context& ctx, std::string_view inputName,
                                        const InputBytes& decoded, std::string_view format,
                                        std::vector<parser::Table> tables,
                                        std::vector<ExtractedDataset> extracted) {
  // The tables' references under the data contract.
  prog->Start(kStageProfile);
  std::vector<llm::DatasetRef> refs = steps.tableRefs(tables, extracted);
  if (auto ok = applyMeta(refs); !ok) {
    prog->Fail();
    return base::Unexpected(ok.error());
  }
  prog->Done();

  // The page plan; its stages close themselves.
  ORVINTA_ASSIGN_OR_RETURN(pagePlan pp, steps.buildPage(*this, ctx, tables, refs));
  if (!pp.note.empty()) debugf(pp.note);

  // How well the extracted numbers are grounded.
  if (!extracted.empty() && pp.meta) {
    pp.meta->Notes.push_back(groundingNote(extracted, reportLang(tables)));
  }

  // One aggregated table per section.
  prog->Start(kStageTransform);
  auto aggs = steps.sectionAggs(pp.page, tables, refs, pp.aggregates);
  if (!aggs) {
    prog->Fail();
    return base::Unexpected(aggs.error());
  }
  prog->Done();

  // What the renderer takes beside the page.
  prog->Start(kStageRender);
  std::vector<plan::NamedTable> named = steps.namedTables(tables, refs);
  PageOptions options;
  options.Title = title;
  options.Lang = reportLang(tables);
  options.Meta = pp.meta;
  if (pp.registry) options.Registry = *pp.registry;
  options.Provenance = steps.provenanceView(extracted);
  options.Units = steps.axisUnitsOf(refs);

  // The page itself.
  auto html = steps.renderPage(pp.page, *aggs, named, options);
  if (!html) {
    prog->Fail();
    return base::Unexpected(FailCause(kExitGeneric, html.error(), render::ErrorText(html.error())));
  }

  // The page is written only after every step that can fail.
  ORVINTA_ASSIGN_OR_RETURN(std::string path,
                           writeReportFile(*html, inputName, deep ? "analysis" : "report"));
  prog->Done();

  // The run artifact: its failure is not the run's.
  std::string artifactPath;
  if (!noRunArtifact && pp.meta) {
    artifactInputs in{
        inputName, decoded, format, *pp.meta, refs, pp.page, pp.registry ? &*pp.registry : nullptr,
        extracted, tables};
    // A failed write leaves nothing, and no older artifact is there: the
    // page writer removed it, or the automatic name was chosen free of one.
    auto ok = steps.writeRunArtifact(*this, in, path);
    if (!ok) {
      message("orvinta: run artifact not written: " + ok.error().Message() + "\n");
    } else {
      artifactPath = SidecarPath(path);
      debugf("run artifact: " + artifactPath);
    }
  }

  // What the caller is told.
  Result res;
  res.ReportPath = std::move(path);
  res.ReportBytes = static_cast<int64_t>(html->size());
  res.ArtifactPath = std::move(artifactPath);
  res.HTML = std::move(*html);
  if (pp.meta) {
    res.Track = pp.meta->Track;
    res.Origin = pp.meta->Origin;
  }
  res.Outcome = buildSuccessOutcome(res, pp.registry ? &*pp.registry : nullptr);
  return res;
}

base::Expected<Result> runWith(const Runner& runner, const base::Context& ctx, Request req,
                               runSteps steps) {
  // The input bytes as given, shared (a mapped file) or taken over.
  base::SharedBytes data =
      req.SharedData ? std::move(req.SharedData) : base::ShareString(std::move(req.Data));
  runState st = newRunState(runner, std::move(req), std::move(steps));

  // The run deadline covers every model call of the run.
  base::Context runCtx = ctx;
  std::optional<base::Context> derived;
  if (st.effTotalBudget >= base::Duration(1) && !st.noLLM) {
    derived = ctx.WithTimeout(st.effTotalBudget);
    runCtx = *derived;
  }
  deadlineRelease release(derived);

  const std::string& name = st.req.Name;
  st.rawDumpInit(name);
  st.prog->Start(kStageRead);

  // Decoding: valid UTF-8 moves through unchanged, without a copy.
  base::Expected<InputBytes> decodedText;
  if (st.encoding == "auto") {
    parser::LegacyGuess guess = parser::DetectLegacy(*data);
    if (!guess.Confident) {
      st.debugf("input encoding detected as " + std::string(guess.Name) +
                " with low confidence; if the report has mojibake, pass --encoding explicitly (" +
                encodingList() + ")");
    }
    decodedText = parser::DecodeWith(guess.Name, std::move(data));
  } else {
    decodedText = parser::DecodeWith(st.encoding, std::move(data));
  }
  if (!decodedText) {
    st.prog->Fail();
    return base::Unexpected(
        FailCause(kExitInput, decodedText.error(), decodedText.error().Message()));
  }
  InputBytes input = std::move(*decodedText);

  if (st.brief) {
    if (st.deep) {
      st.prog->Fail();
      return base::Unexpected(Fail(kExitInput, std::string(kBriefWithDeep)));
    }
    if (!st.metaFile.empty() || !st.metaData.empty()) {
      st.prog->Fail();
      return base::Unexpected(Fail(kExitInput, std::string(kBriefWithMeta)));
    }
  }

  auto format = st.resolveFormat(name, *input);
  if (!format) {
    st.prog->Fail();
    return base::Unexpected(
        st.wrapFailure(FailCause(kExitInput, format.error(), format.error().Message())));
  }

  if (*format == "text") {
    if (st.brief) {
      st.prog->Fail();
      return base::Unexpected(Fail(kExitInput, std::string(kBriefWithText)));
    }
    st.prog->Done();
    auto res = st.runText(runCtx, input, name);
    if (!res) return base::Unexpected(st.wrapFailure(res.error()));
    return res;
  }

  auto table = parseBesideDigest(st, input, *format);
  if (!table) {
    st.prog->Fail();
    return base::Unexpected(st.wrapFailure(
        FailCause(kExitInput, table.error(), "parse " + name + ": " + table.error().Message())));
  }
  st.prog->Done();

  base::Expected<Result> res;
  if (st.brief) {
    res = st.steps.runBriefPlan(st, name, input, *format, *table, kAgentBriefOrigin, *st.brief);
  } else {
    auto taken = st.steps.tryBriefPlan(st, runCtx, name, input, *format, *table);
    if (!taken) {
      res = base::Unexpected(taken.error());
    } else if (*taken) {
      res = std::move(**taken);
    } else {
      std::vector<parser::Table> tables;
      tables.push_back(std::move(*table));
      // No later step reads the input bytes once the artifact's record of
      // them is taken (or without the artifact): they go now, unless the
      // table's texts still lie in them.
      if (st.noRunArtifact || st.parsedInput) input.reset();
      res = st.report(runCtx, name, input, *format, std::move(tables), {});
    }
  }
  if (!res) return base::Unexpected(st.wrapFailure(res.error()));
  return res;
}

base::Expected<Result> Runner::Run(const base::Context& ctx, Request req) const {
  return runWith(*this, ctx, std::move(req), defaultSteps());
}

}  // namespace orvinta::report
