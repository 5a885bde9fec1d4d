#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "jsonx/jsonx.h"
#include "profile/profile.h"
#include "report/internal/outfile.h"
#include "report/internal/state.h"
#include "report/outfile.h"

namespace orvinta::report {

namespace {

constexpr std::string_view kToolName = "Orvinta";
constexpr std::string_view kGoalPrefix =
    "Data contract analysis goal (persistent, set by the data owner): ";

class quietSink final : public Progress {
 public:
  void Done() override {}
  void Fail() override {}
  void Message(std::string_view) override {}
  void Start(std::string_view) override {}
  void Update(std::string_view) override {}
};

}  // namespace

Progress& quietProgress() {
  static quietSink sink;
  return sink;
}

runState newRunState(const Runner& runner, Request req, runSteps steps) {
  runState st;
  st.prog = runner.Progress != nullptr ? runner.Progress : &quietProgress();
  st.dbug = runner.Debug;
  st.deep = req.Deep;
  st.noLLM = req.NoLLM;
  st.brief = req.Brief;
  st.title = req.Title;
  st.lang = req.Lang;
  st.sysExtra = req.SystemPromptExtra;
  st.prompt = req.Prompt;
  st.encoding = req.Encoding.empty() ? "auto" : req.Encoding;
  st.format = req.Format;
  st.metaData = req.MetaData;
  st.metaFile = req.MetaPath;
  st.out = req.Out;
  st.effOutDir = req.OutDir.empty() ? "." : req.OutDir;
  st.noRunArtifact = req.NoRunArtifact;
  st.effTotalBudget = req.TotalBudget;
  st.budgetSource = req.BudgetSource;
  st.version = req.Version;
  st.commit = req.Commit;
  st.req = std::move(req);
  st.steps = std::move(steps);
  return st;
}

void runState::debugf(std::string_view text) const {
  if (!dbug) return;
  std::string line = "orvinta: ";
  line.append(text);
  line.push_back('\n');
  prog->Message(line);
}

std::string runState::reportLang(std::span<const parser::Table> tables) {
  if (!lang.empty()) return lang;
  if (!dataLang) dataLang = std::string(profile::DataLanguage(tables));
  return *dataLang;
}

void runState::setFitContext(const llm::Resolved& settings) {
  fitModel = settings.Model;
  fitContextTokens = settings.ContextTokens;
  fitMaxOutput = settings.MaxOutputTokens;
}

llm::PromptOptions runState::promptOptions() const {
  llm::PromptOptions o;
  o.Language = lang;
  o.FollowDataLanguage = lang.empty();
  o.UserExtra = prompt;
  if (!analysisGoal.empty()) {
    o.SystemExtra = std::string(kGoalPrefix) + analysisGoal;
    if (!sysExtra.empty()) o.SystemExtra += "\n" + sysExtra;
  } else {
    o.SystemExtra = sysExtra;
  }
  return o;
}

std::string runState::toolVersion() const {
  std::string v = version;
  if (!commit.empty()) v += " (commit " + commit + ")";
  return v;
}

std::string runState::tableToolLabel() const {
  std::string v = toolVersion();
  return v.empty() ? std::string(kToolName) : std::string(kToolName) + " " + v;
}

std::string runState::toolLabel() const {
  return version.empty() ? std::string(kToolName) : std::string(kToolName) + " " + version;
}

std::string runState::runModel() const { return runRes ? runRes->Model : std::string(); }

std::string runState::runBaseURL() const {
  return runRes ? llm::RedactURL(runRes->BaseURL) : std::string();
}

std::string_view runState::outcomeTrack() const noexcept {
  return deep ? "analysis" : "visualization";
}

base::Expected<llm::Resolved> runState::resolveSettings() {
  if (runRes) return *runRes;
  ORVINTA_ASSIGN_OR_RETURN(llm::Resolved settings, steps.resolve());
  runRes = settings;
  return settings;
}

runJournal& runState::journalRef() {
  if (!journal) journal = std::make_unique<runJournal>(steps.steadyNow);
  return *journal;
}

void runState::rawDumpInit(std::string_view inputName) {
  std::string dir = out.empty() ? effOutDir : base::PathDir(out);
  std::string stem = AutoOutStem(inputName, "raw", steps.localNow());
  Progress* sink = prog;
  raws = std::make_unique<rawDump>(std::move(dir), std::move(stem), out.empty(),
                                   [sink](std::string_view line) { sink->Message(line); });
}

void runState::dumpRejectedPage(const plan::Page* page) {
  if (page == nullptr || raws == nullptr) return;
  auto text = jsonx::Marshal(*page);
  if (!text) return;
  saveRaw("page", *text);
}

void runState::rawPhaseFailed(std::string_view phase) {
  if (raws == nullptr) return;
  std::vector<std::string> kept = raws->kept(phase);
  if (kept.empty()) return;
  message("orvinta: raw responses of the failed phase saved for diagnosis: " +
          base::JoinStrings(kept, ", ") + "\n");
}

RunOutcome runState::buildSuccessOutcome(const Result& res,
                                         const std::vector<results::Result>* registry) {
  RunOutcome o;
  o.Phases = journal ? journal->snapshot() : std::vector<Phase>{};
  for (const Phase& p : o.Phases) {
    if (p.Outcome != "degraded") continue;
    std::string w = "phase " + p.Name + " degraded";
    if (!p.Error.empty()) w += ": " + p.Error;
    o.Warnings.push_back(std::move(w));
  }
  if (res.Origin.find("fallback") != std::string::npos) {
    o.Warnings.push_back("page built from heuristics: the LLM page plan failed after its retries");
  }
  o.Status = o.Warnings.empty() ? "ok" : "degraded";
  o.Usage = UsageOf(o.Phases);
  o.Track = res.Track;
  o.Report = OutcomeFile{res.ReportPath, res.ReportBytes};
  if (!res.ArtifactPath.empty()) o.RunArtifact = OutcomeFile{res.ArtifactPath, 0};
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

base::Error runState::wrapFailure(base::Error err) {
  if (FailureOf(err) != nullptr) return err;
  RunOutcome o;
  o.Status = "failed";
  o.Track = std::string(outcomeTrack());
  o.Phases = journal ? journal->snapshot() : std::vector<Phase>{};
  o.Usage = UsageOf(o.Phases);
  int code = ExitCodeOf(err);
  o.Exit = OutcomeExit{code, std::string(ExitReason(code))};
  return MakeFailure(std::move(err), std::move(o));
}

void runState::removeStaleSidecar(std::string_view reportPath) {
  std::string sidecar = SidecarPath(reportPath);
  struct stat st;
  if (::lstat(sidecar.c_str(), &st) != 0) return;
  if (fileOps().unlink(sidecar.c_str()) != 0) {
    message("orvinta: stale run artifact " + sidecar +
            " not removed: " + base::PathError("remove", sidecar, errno).Message() + "\n");
  }
}

}  // namespace orvinta::report
