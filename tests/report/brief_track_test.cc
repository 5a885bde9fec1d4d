// The brief track: authored plans run end to end, and the question path
// against the fake chat-completions service, with the page, the run
// artifact and the outcome each run leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "model_run_test.h"
#include "parser/parser.h"
#include "report/outfile.h"
#include "runart/runart.h"

namespace orvinta::report {
namespace {

using namespace std::chrono_literals;
using fakellm::Reply;
using testutil::exists;
using testutil::listDir;
using testutil::modelRun;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;
namespace t = testutil;

// Origin a successful brief run reports when the plan came with the request, so no model call was
// made.
const std::string kAgentOrigin = "agent brief plan (0 LLM calls)";
// Origin expected when the brief-plan phase got its plan from the model in one call.
const std::string kModelOrigin = "llm brief plan (1 LLM call)";
// The note that TheQuestionPath expects in the fixture's notes exactly once when the brief-plan
// phase is degraded, and never otherwise.
const std::string kLostNote =
    "brief plan phase lost: the regular visualization report was composed instead";
// The progress line for a lost phase starts with this text, and the reason follows the open
// parenthesis; the cases append the expected reason, such as the validation error or "run budget
// exhausted: only ".
const std::string kLostMessage =
    "orvinta: brief plan phase lost after retry \u2014 composing the regular report (";
// Stage labels exactly as the progress sink records them after "start ", "done " or "fail "; the
// event lists below compare them verbatim.
const std::string kStageExec = "Вычисление плана";
const std::string kStageRender = "Рендеринг и запись HTML";

// Load (users) against the 95th percentile latency (ms) of two teams.
const std::string kPerfCSV = "users,p95,team\n100,120,a\n200,150,b\n400,180,a\n600,250,b\n";

// A plan for the performance table; the parts named by the arguments
// replace their defaults.
std::string perfPlan(std::string_view computations = "", std::string_view blocks = "",
                     std::string_view answer = "", int version = 1) {
  // An empty view selects the default, so a test that wants an empty JSON array must pass "[]", as
  // ARenderFailure does with the blocks.
  if (computations.empty()) {
    // By default "cap" is a threshold_step over users and p95 at 200 ms, and "top" ranks teams by
    // users in descending order, keeping one row.
    computations =
        R"([{"id":"cap","op":"threshold_step","columns":["users","p95"],)"
        R"("threshold":{"value":200,"unit":"ms","origin":"reader"}},)"
        R"({"id":"top","op":"rank_table","columns":["team","users"],"sort":"desc","limit":1}])";
  }
  // The default blocks chart "cap", tabulate "top" and add one plain text block, so every default
  // computation is shown.
  if (blocks.empty()) {
    blocks = R"([{"kind":"chart","computation":"cap","title":"Load and p95"},)"
             R"({"kind":"table","computation":"top","title":"Largest team"},)"
             R"({"kind":"text","text":"Measured in May."}])";
  }
  // The default answer reads within.users from "cap", so it depends on that computation existing.
  if (answer.empty()) {
    answer =
        R"({"label":"users within 200 ms","value":{"computation":"cap","field":"within.users"}})";
  }
  // The JSON is assembled in the order version, lang, question, computations, units, answer,
  // blocks; a version other than 1 lets Failures build a plan that parses but is rejected later.
  return R"({"brief_version":)" + std::to_string(version) +
         R"(,"lang":"en","question":"How many users fit 200 ms?","computations":)" +
         std::string(computations) + R"(,"units":{"p95":"ms"},"answer":)" + std::string(answer) +
         R"(,"blocks":)" + std::string(blocks) + "}";
}

// A parse failure records a non-fatal gtest failure with the parser's message and returns an empty
// Brief, so the calling test carries on and fails again at its own checks.
plan::Brief parsed(const std::string& doc) {
  auto b = plan::ParseBrief(doc);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : plan::Brief{};
}

// A plan the model may answer for the sales table.
const std::string kSalesPlan =
    R"({"brief_version":1,"lang":"en","question":"Which region sells most?",)"
    R"("computations":[{"id":"top","op":"rank_table","columns":["region","sales"],)"
    R"("sort":"desc","limit":2}],)"
    R"("answer":{"label":"top region sales","value":{"computation":"top","field":"rows[0].sales"}},)"
    R"("blocks":[{"kind":"table","computation":"top","title":"Top regions"}]})";

// Passes every check, and the page has no block to lay out.
const std::string kSalesPlanWithoutBlocks =
    R"({"brief_version":1,"question":"Which region sells most?",)"
    R"("computations":[{"id":"top","op":"rank_table","columns":["region","sales"]}],)"
    R"("answer":{"label":"top region sales","value":{"computation":"top","field":"rows[0].sales"}},)"
    R"("blocks":[]})";

// Reads the sidecar, decodes it, and requires that marshalling the result gives back the exact
// bytes on disk, so a field the reader drops or reorders fails the test.
runart::Artifact loadArtifact(const std::string& path) {
  const std::string bytes = readFile(path);
  auto a = runart::Load(bytes);
  EXPECT_TRUE(a) << path << ": " << a.error().Message();
  // On a decode failure a default Artifact is returned, so the caller's field checks fail instead
  // of the test crashing.
  if (!a) return {};
  auto again = runart::Marshal(*a);
  EXPECT_TRUE(again && *again == bytes) << path << ": the artifact does not read back as written";
  return *a;
}

// ---- Authored plans ----

TEST(BriefTrack, AnAuthoredPlanEndToEnd) {
  // modelRun supplies a temporary folder, a fake model server, a progress sink and a base request;
  // the one fixture per test keeps runs from sharing files or scripted replies.
  modelRun m;
  Request req = m.request();
  req.Data = kPerfCSV;
  req.Name = "perf.csv";
  req.Title = "Capacity";
  req.Version = "1.2.3";
  req.Commit = "abc";
  // Setting Brief selects the authored path, so no request may reach the fake server; this is
  // checked a few lines below.
  req.Brief = parsed(perfPlan());
  auto res = m.run(std::move(req));
  ASSERT_TRUE(res) << res.error().Message();

  EXPECT_EQ(res->Track, "brief");
  EXPECT_EQ(res->Origin, kAgentOrigin);
  // The file on disk, the HTML held in memory and the reported byte count must all agree.
  EXPECT_EQ(readFile(res->ReportPath), res->HTML);
  EXPECT_EQ(res->ReportBytes, static_cast<int64_t>(res->HTML.size()));
  EXPECT_TRUE(res->ReportPath.ends_with(".html")) << res->ReportPath;
  EXPECT_NE(res->ReportPath.find("brief"), std::string::npos) << res->ReportPath;
  // The artifact lies beside the page at the sidecar path derived from the report path.
  EXPECT_EQ(res->ArtifactPath, SidecarPath(res->ReportPath));
  EXPECT_NE(res->HTML.find("<title>Capacity"), std::string::npos);
  EXPECT_TRUE(m.llm.Requests().empty());
  // With an authored plan only three stages run: reading, plan execution and rendering, each with
  // one start and one done event.
  EXPECT_EQ(m.sink.events,
            (std::vector<std::string>{"start Чтение и разбор входа", "done Чтение и разбор входа",
                                      "start " + kStageExec, "done " + kStageExec,
                                      "start " + kStageRender, "done " + kStageRender}));

  const RunOutcome& o = res->Outcome;
  EXPECT_EQ(o.Status, "ok");
  EXPECT_EQ(o.Track, "brief");
  EXPECT_TRUE(o.Warnings.empty());
  // No model phase ran, so the outcome and the artifact both have empty phase lists.
  EXPECT_TRUE(o.Phases.empty());
  ASSERT_TRUE(o.Report && o.RunArtifact);
  EXPECT_EQ(o.Report->Path, res->ReportPath);
  EXPECT_EQ(o.RunArtifact->Path, res->ArtifactPath);
  EXPECT_FALSE(o.Registry);
  EXPECT_EQ(o.Exit.Code, 0);

  const runart::Artifact a = loadArtifact(res->ArtifactPath);
  EXPECT_EQ(a.FormatVersion, 1);
  EXPECT_TRUE(a.CreatedAt.ends_with("Z")) << a.CreatedAt;
  EXPECT_EQ(a.Tool, "Orvinta 1.2.3");
  EXPECT_EQ(a.Version, "1.2.3");
  EXPECT_EQ(a.Commit, "abc");
  // Model, base URL and prompt versions stay empty because no model call was made.
  EXPECT_EQ(a.Model, "");
  EXPECT_EQ(a.BaseURL, "");
  EXPECT_FALSE(a.PromptVersions);
  EXPECT_EQ(a.Track, "brief");
  EXPECT_EQ(a.Lang, "en");  // the plan's own
  EXPECT_EQ(a.Title, "Capacity");
  EXPECT_EQ(a.Input.Name, "perf.csv");
  EXPECT_EQ(a.Input.Format, "csv");
  // The input is recorded by the hash and length of the raw CSV bytes, before any parsing.
  EXPECT_EQ(a.Input.SHA256, base::Sha256Hex(kPerfCSV));
  EXPECT_EQ(a.Input.Bytes, static_cast<int64_t>(kPerfCSV.size()));
  ASSERT_EQ(a.Datasets.size(), 1u);
  // A single CSV input becomes one dataset named "table", and its table must equal an independent
  // parse of the same text.
  EXPECT_EQ(a.Datasets[0].Name, "table");
  EXPECT_TRUE(a.Datasets[0].Semantics.empty());
  EXPECT_EQ(a.Datasets[0].Table, *parser::Parse(kPerfCSV, "csv"));
  // A brief run stores the plan and not a page, and the stored plan must equal a fresh parse of
  // the same document.
  EXPECT_FALSE(a.Page);
  ASSERT_TRUE(a.Brief);
  EXPECT_EQ(*a.Brief, parsed(perfPlan()));
  ASSERT_TRUE(a.RunMeta);
  EXPECT_EQ(*a.RunMeta, (render::RunMeta{.Track = "brief",
                                         .Origin = kAgentOrigin,
                                         .Model = "",
                                         .Tool = "Orvinta 1.2.3",
                                         .Notes = {}}));
  EXPECT_TRUE(a.Phases.empty());
  EXPECT_FALSE(a.Registry);
  EXPECT_TRUE(a.RegistrySHA256.empty());
}

// The page language is the run's, else the plan's; an input from standard
// input is recorded as "orvinta".
TEST(BriefTrack, LanguageAndInputName) {
  // Each case pairs the run's language and the plan's language with the expected result: "ru" over
  // "en" gives "ru", an empty run language falls back to the plan's "en", and both empty stay
  // empty.
  struct Case {
    std::string lang, planLang, want;
  };
  const Case cases[] = {{"ru", "en", "ru"}, {"", "en", "en"}, {"", "", ""}};
  for (const Case& c : cases) {
    modelRun m;
    Request req = m.request();
    req.Data = kPerfCSV;
    // "-" names standard input, and no file extension is available, so the format is given
    // explicitly.
    req.Name = "-";
    req.Format = "csv";
    req.Lang = c.lang;
    plan::Brief b = parsed(perfPlan());
    b.Lang = c.planLang;
    req.Brief = b;
    auto res = m.run(std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    const runart::Artifact a = loadArtifact(res->ArtifactPath);
    EXPECT_EQ(a.Lang, c.want) << c.lang << "/" << c.planLang;
    EXPECT_EQ(a.Input.Name, "orvinta");
    // The page carries lang="ru" only in the case whose resolved language is "ru".
    EXPECT_EQ(res->HTML.find("lang=\"ru\"") != std::string::npos, c.want == "ru") << c.want;
  }
}

// Computations without enough data give a page, exit code 0 and one run note
// each, in computation order.
TEST(BriefTrack, TooLittleDataIsNoFailure) {
  modelRun m;
  Request req = m.request();
  // In the first row users is 1 and p95 is blank; in the second users is blank and p95 is 2. No
  // row has both, so "cap" has no base. The cost sum is 3 against a base sum of 0, so "share" is
  // undefined. "top" still ranks teams a and b, so it adds no note.
  req.Data = "users,p95,team,cost,base\n1,,a,1,0\n,2,b,2,0\n";
  req.Brief = parsed(perfPlan(R"([{"id":"cap","op":"threshold_step","columns":["users","p95"],)"
                              R"("threshold":{"value":200,"unit":"ms"}},)"
                              R"({"id":"share","op":"ratio_of_sums","columns":["cost","base"]},)"
                              R"({"id":"top","op":"rank_table","columns":["team","users"]}])",
                              R"([{"kind":"chart","computation":"cap","title":"Load"},)"
                              R"({"kind":"table","computation":"top","title":"Teams"}])"));
  auto res = m.run(std::move(req));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Outcome.Status, "ok");
  const runart::Artifact a = loadArtifact(res->ArtifactPath);
  ASSERT_TRUE(a.RunMeta);
  // Exactly two notes are expected, in the order the computations are listed, with their texts
  // compared verbatim; "top" contributes none.
  EXPECT_EQ(a.RunMeta->Notes,
            (std::vector<std::string>{
                "computation \"cap\": нет строк с обеими валидными координатами \u2014 "
                "вычисление не имеет базы",
                "computation \"share\": доля не определена: сумма знаменателя равна нулю или "
                "отношение непредставимо; валидные пары сосчитаны"}));
}

TEST(BriefTrack, Failures) {
  // One failing run per case: expected exit code, message prefix and fragment, and the stage
  // events that follow the two reading events.
  struct Case {
    const char* name;
    std::string plan;
    std::string out;  // a fixed report path under the run's folder
    int code;
    std::string msgStart;
    std::string msgPart;
    std::vector<std::string> events;  // after reading
  };
  // The binding case replaces all three plan parts so that everything refers only to "cap"; the
  // default blocks and answer would also name "top", and then the missing "load" column would not
  // be the only fault.
  const std::string missing = R"([{"id":"cap","op":"threshold_step","columns":["load","p95"],)"
                              R"("threshold":{"value":200,"unit":"ms"}}])";
  const std::string capChart = R"([{"kind":"chart","computation":"cap","title":"p95"}])";
  const std::string count = R"({"label":"loads","value":{"computation":"cap","field":"n_within"}})";
  // Version 2 and the unknown column both fail with code 2 before any stage event after reading.
  // The unwritable path fails with code 5 inside rendering, after execution finished.
  const Case cases[] = {
      {"structure",
       perfPlan("", "", "", 2),
       "",
       2,
       "brief plan: plan: brief-version: $.brief_version: unsupported brief_version 2",
       "",
       {}},
      {"binding",
       perfPlan(missing, capChart, count),
       "",
       2,
       "brief plan does not bind to the data: plan: ",
       "\"load\"",
       {}},
      {"page not written",
       perfPlan(),
       "no-such-folder/page.html",
       5,
       "write ",
       "no-such-folder/page.html",
       {"start " + kStageExec, "done " + kStageExec, "start " + kStageRender,
        "fail " + kStageRender}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelRun m;
    Request req = m.request();
    req.Data = kPerfCSV;
    // The page path points into a folder that does not exist under the run folder, so the write
    // must fail.
    if (!c.out.empty()) req.Out = m.dir / c.out;
    req.Brief = parsed(c.plan);
    auto res = m.run(std::move(req));
    ASSERT_FALSE(res);
    const base::Error& err = res.error();
    EXPECT_EQ(ExitCodeOf(err), c.code) << err.Message();
    EXPECT_TRUE(err.Message().starts_with(c.msgStart)) << err.Message();
    EXPECT_NE(err.Message().find(c.msgPart), std::string::npos) << err.Message();
    const Failure* f = FailureOf(err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Outcome.Status, "failed");
    EXPECT_EQ(f->Outcome.Exit.Code, c.code);
    // No failure may leave a page, a sidecar or a partial file in the run folder.
    EXPECT_TRUE(listDir(m.dir.path()).empty());
    // The first two events belong to the reading stage, which every case passes, so they are
    // dropped before comparing.
    std::vector<std::string> events(m.sink.events.begin() + 2, m.sink.events.end());
    EXPECT_EQ(events, c.events);
  }
}

// A plan with an answer and no block passes its checks, and the page has
// nothing to lay out: the renderer's text, once.
TEST(BriefTrack, ARenderFailure) {
  modelRun m;
  Request req = m.request();
  req.Data = kPerfCSV;
  // "[]" is not empty, so it replaces the default blocks while the computations and the answer
  // stay valid.
  req.Brief = parsed(perfPlan("", "[]"));
  auto res = m.run(std::move(req));
  ASSERT_FALSE(res);
  EXPECT_EQ(ExitCodeOf(res.error()), 1);
  // The message is compared whole, so the renderer's text must reach the caller unwrapped and
  // unrepeated, with exit code 1.
  EXPECT_EQ(res.error().Message(), "render: brief page has no blocks");
  EXPECT_TRUE(listDir(m.dir.path()).empty());
}

// The page must not lie beside an artifact of another run, also when it
// gets none of its own.
TEST(BriefTrack, WithoutARunArtifactAnOlderOneGoes) {
  modelRun m;
  const std::string page = m.dir / "page.html";
  const std::string sidecar = m.dir / "page.run.json";
  // A sidecar from an earlier run sits where this page's artifact would go.
  writeFile(sidecar, "older");
  Request req = m.request();
  req.Data = kPerfCSV;
  req.Out = page;
  // With NoRunArtifact the run writes no artifact, yet the stale sidecar must still be removed so
  // it cannot be read as describing the new page.
  req.NoRunArtifact = true;
  req.Brief = parsed(perfPlan());
  auto res = m.run(std::move(req));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->ReportPath, page);
  EXPECT_EQ(res->ArtifactPath, "");
  EXPECT_FALSE(res->Outcome.RunArtifact);
  EXPECT_FALSE(exists(sidecar));
}

// An artifact that cannot be written warns, and the run succeeds with its
// page alone.
TEST(BriefTrack, AnArtifactThatCannotBeWritten) {
  modelRun m;
  const std::string page = m.dir / "page.html";
  const std::string sidecar = m.dir / "page.run.json";
  // A directory takes the sidecar's name, so it can neither be written to as a file nor replaced
  // by one.
  ASSERT_EQ(::mkdir(sidecar.c_str(), 0755), 0);
  // A file inside keeps the directory non-empty, which makes the attempt to remove it fail as
  // well.
  writeFile(sidecar + "/keep", "x");
  Request req = m.request();
  req.Data = kPerfCSV;
  req.Out = page;
  req.Brief = parsed(perfPlan());
  auto res = m.run(std::move(req), base::Context::Background(), true);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->ArtifactPath, "");
  EXPECT_FALSE(res->Outcome.RunArtifact);
  EXPECT_TRUE(exists(page));
  // The folder in the sidecar's place could not go before the page took its
  // name, and the artifact cannot take its place.
  auto lines = m.sink.messagesWith("run artifact");
  // Two messages in order: the stale sidecar could not be removed, and then the new artifact could
  // not be written; the run still succeeds.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("orvinta: stale run artifact " + sidecar + " not removed: "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("orvinta: run artifact not written: ")) << lines[1];
}

TEST(BriefTrack, TheArtifactPathIsInTheDebugOutput) {
  modelRun m;
  Request req = m.request();
  req.Data = kPerfCSV;
  req.Brief = parsed(perfPlan());
  // Passing true as the third argument makes the run's debug messages reach the sink.
  auto res = m.run(std::move(req), base::Context::Background(), true);
  ASSERT_TRUE(res) << res.error().Message();
  // Exactly one message mentions the artifact, and it gives the path the result reports, ending in
  // a newline.
  EXPECT_EQ(m.sink.messagesWith("run artifact"),
            std::vector<std::string>{"orvinta: run artifact: " + res->ArtifactPath + "\n"});
}

// ---- The question path ----

void on(fakellm::Server& s, std::string_view match, std::vector<Reply> replies) {
  // Scripts the fake server: a request whose text contains match gets the listed replies.
  s.On(std::string(match), std::move(replies));
}
// Scripts the two replies the regular visualization report needs, for cases in which the
// brief-plan phase is lost and the run falls back to that report.
void regularOK(fakellm::Server& s) {
  on(s, t::kVizBriefSentence, {Reply::Chat(t::kVizBriefReply)});
  on(s, t::kPageSentence, {Reply::Chat(t::kPageReply)});
}

// The expected brief-plan phase record; an empty errPart matches any Error, because find of an
// empty string returns 0.
struct phaseWant {
  std::string outcome;
  int attempts = 0;
  bool semantic = false;
  std::string errPart;
};

// One run on the question path. script sets up the fake server, and tweak adjusts the request and
// the model settings after the question has been set.
struct questionCase {
  const char* name;
  std::function<void(fakellm::Server&)> script;
  std::function<void(Request&, llm::Resolved&)> tweak;
  int code;           // 0: the run succeeds
  std::string track;  // of a successful run
  std::string msgStart;
  std::optional<phaseWant> briefPlan;  // its record; none: no such record
  std::string messagePart;             // a progress message holds it; empty: none about the phase
  size_t briefRequests;
};

// briefRequests counts the requests that carry the brief-plan sentence, which separates a phase
// that asked the model from one that was skipped.
std::vector<questionCase> questionCases() {
  // The per-call timeout is 1 s, so a reply delayed by 1500 ms runs out of it.
  auto timeout1s = [](Request&, llm::Resolved& s) { s.Timeout = 1s; };
  // The validation error expected both in the degraded record and in the progress line of the
  // "invalid twice" case.
  const std::string invalid = "llm: model output failed validation";
  // Successful runs expect code 0 and a track; failing ones expect a message prefix. Cases whose
  // briefPlan is nullopt (a data contract naming an unknown dataset, a blank question, the
  // analysis track, no model, an authored plan) must leave no brief-plan record at all.
  return {
      {"answered",
       [](fakellm::Server& s) { on(s, t::kBriefPlanSentence, {Reply::Chat(kSalesPlan)}); },
       {},
       0,
       "brief",
       "",
       phaseWant{"ok", 1, false, ""},
       "",
       1},
      {"invalid, then answered",
       [](fakellm::Server& s) {
         // The first reply is not JSON and the second is a valid plan, so the phase ends
         // "retry-ok" after 2 attempts with the semantic retry flag set.
         on(s, t::kBriefPlanSentence, {Reply::Chat(t::kNotJSON), Reply::Chat(kSalesPlan)});
       },
       {},
       0,
       "brief",
       "",
       phaseWant{"retry-ok", 2, true, ""},
       "",
       2},
      {"invalid twice",
       [](fakellm::Server& s) {
         // Only one reply is scripted, and the case expects two brief-plan requests that both fail
         // validation, followed by the regular report.
         on(s, t::kBriefPlanSentence, {Reply::Chat(t::kNotJSON)});
         regularOK(s);
       },
       {},
       0,
       "visualization",
       "",
       phaseWant{"degraded", 2, true, invalid},
       kLostMessage + invalid,
       2},
      {"slower than the per-call timeout",
       [](fakellm::Server& s) {
         // 1500 ms is more than the 1 s timeout, so the phase is degraded after 1 attempt and not
         // retried; the progress line names the budget's source and LLM_TIMEOUT.
         on(s, t::kBriefPlanSentence, {Reply::Chat(kSalesPlan).After(1500ms)});
         regularOK(s);
       },
       timeout1s, 0, "visualization", "", phaseWant{"degraded", 1, false, "llm: timeout"},
       "; call budget 1s (env) \u2014 raise LLM_TIMEOUT", 1},
      {"refused by the service",
       [](fakellm::Server& s) {
         // A 400 status degrades the phase after a single attempt with no retry, and the run
         // composes the regular report.
         on(s, t::kBriefPlanSentence, {Reply::Status(400)});
         regularOK(s);
       },
       {},
       0,
       "visualization",
       "",
       phaseWant{"degraded", 1, false, ""},
       kLostMessage,
       1},
      {"the run budget is used up",
       [](fakellm::Server& s) { on(s, t::kBriefPlanSentence, {Reply::Chat(kSalesPlan)}); },
       [](Request& r, llm::Resolved&) {
         // With this total budget the phase never asks the model: 0 attempts, 0 brief-plan
         // requests and a degraded record.
         r.TotalBudget = 3s;
         r.BudgetSource = "env";
       },
       0, "visualization", "", phaseWant{"degraded", 0, false, "run budget exhausted"},
       kLostMessage + "run budget exhausted: only ", 0},
      {"authentication",
       [](fakellm::Server& s) { on(s, t::kBriefPlanSentence, {Reply::Status(401)}); },
       {},
       3,
       "",
       "llm: authentication failed",
       phaseWant{"failed", 1, false, "authentication"},
       "",
       1},
      {"a plan whose page fails",
       [](fakellm::Server& s) {
         // The model's plan passes the phase ("ok"), but its page has no blocks, so rendering
         // fails with code 1; the regular replies are scripted, yet the run must not request them.
         on(s, t::kBriefPlanSentence, {Reply::Chat(kSalesPlanWithoutBlocks)});
         regularOK(s);
       },
       {},
       1,
       "",
       "render: brief page has no blocks",
       phaseWant{"ok", 1, false, ""},
       "",
       1},
      {"a data contract that does not apply", [](fakellm::Server& s) { regularOK(s); },
       [](Request& r, llm::Resolved&) { r.MetaData = R"({"datasets":{"other":{}}})"; }, 2, "",
       "meta: dataset \"other\" is not part of this run", std::nullopt,
       "orvinta: brief plan phase skipped: meta: dataset \"other\" is not part of this run (known: "
       "[table])",
       0},
      // No question to ask the model.
      {"blank question", [](fakellm::Server& s) { regularOK(s); },
       [](Request& r, llm::Resolved&) { r.Prompt = " \t\n "; }, 0, "visualization", "",
       std::nullopt, "", 0},
      {"with the analysis track",
       [](fakellm::Server& s) {
         // With Deep the analysis track runs in place of the brief track, so no brief-plan request
         // is made and no record is left.
         on(s, t::kAnalysisBriefFirst, {Reply::Chat(t::kAnalysisBriefReply)});
         on(s, t::kAnalysisPlanFirst, {Reply::Chat(t::kAnalysisPlanReply)});
         on(s, t::kFindingsSentence, {Reply::Chat(t::kFindingsReply)});
         on(s, t::kPageSentence, {Reply::Chat(t::kDeepPageReply)});
       },
       [](Request& r, llm::Resolved&) { r.Deep = true; }, 0, "analysis", "", std::nullopt, "", 0},
      {"without the model", [](fakellm::Server&) {},
       [](Request& r, llm::Resolved&) { r.NoLLM = true; }, 0, "visualization", "", std::nullopt, "",
       0},
      {"with an authored plan", [](fakellm::Server&) {},
       [](Request& r, llm::Resolved&) { r.Brief = parsed(kSalesPlan); }, 0, "brief", "",
       std::nullopt, "", 0},
  };
}

TEST(BriefTrack, TheQuestionPath) {
  for (const questionCase& c : questionCases()) {
    SCOPED_TRACE(c.name);
    modelRun m;
    c.script(m.llm);
    Request req = m.request();
    // The leading spaces and the trailing newline let the final loop check that the phase gets the
    // trimmed question while the user's instructions keep the raw text.
    req.Prompt = "  Which region sells most?\n";
    // The tweak runs after the prompt is set, so the blank-question case can overwrite it.
    if (c.tweak) c.tweak(req, m.settings);
    // Read before the request is moved into the run.
    const bool authored = req.Brief.has_value();
    auto res = m.run(std::move(req));

    std::vector<Phase> phases;
    if (c.code == 0) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Track, c.track);
      phases = res->Outcome.Phases;
      // A run counts as degraded only when the brief-plan record is expected to be degraded; then
      // the first warning names that phase and the lost note appears exactly once.
      const bool lost = c.briefPlan && c.briefPlan->outcome == "degraded";
      EXPECT_EQ(res->Outcome.Status, lost ? "degraded" : "ok");
      if (lost) {
        ASSERT_FALSE(res->Outcome.Warnings.empty());
        EXPECT_TRUE(res->Outcome.Warnings[0].starts_with("phase brief-plan degraded: "))
            << res->Outcome.Warnings[0];
        EXPECT_FALSE(m.notes.empty());
        EXPECT_EQ(std::count(m.notes.begin(), m.notes.end(), kLostNote), 1);
      } else {
        EXPECT_EQ(std::count(m.notes.begin(), m.notes.end(), kLostNote), 0);
      }
      // The artifact is checked only for runs that ended on the brief track; runs that fell back
      // have no brief plan in it.
      if (c.track == "brief") {
        EXPECT_EQ(res->Origin, authored ? kAgentOrigin : kModelOrigin);
        const runart::Artifact a = loadArtifact(res->ArtifactPath);
        ASSERT_TRUE(a.RunMeta && a.Brief);
        EXPECT_EQ(a.RunMeta->Origin, res->Origin);
        if (authored) {
          EXPECT_EQ(a.Model, "");
          EXPECT_EQ(a.BaseURL, "");
          EXPECT_FALSE(a.PromptVersions);
          EXPECT_EQ(a.RunMeta->Model, "");
        } else {
          // A model-made plan must be stored exactly as the fake server returned it, together with
          // the model, base URL, the prompt version of brief-plan and that single phase.
          EXPECT_EQ(*a.Brief, parsed(kSalesPlan));
          EXPECT_EQ(a.Model, "acme-analyst");
          EXPECT_EQ(a.BaseURL, m.settings.BaseURL);
          EXPECT_EQ(a.PromptVersions, (std::map<std::string, std::string>{{"brief-plan", "v1.1"}}));
          EXPECT_EQ(a.RunMeta->Model, "acme-analyst");
          ASSERT_EQ(a.Phases.size(), 1u);
          EXPECT_EQ(a.Phases[0].Name, "brief-plan");
        }
      }
    } else {
      ASSERT_FALSE(res);
      const base::Error& err = res.error();
      EXPECT_EQ(ExitCodeOf(err), c.code) << err.Message();
      EXPECT_TRUE(err.Message().starts_with(c.msgStart)) << err.Message();
      const Failure* f = FailureOf(err);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Outcome.Status, "failed");
      phases = f->Outcome.Phases;
      // A failed run writes nothing and never falls back to the regular report.
      EXPECT_TRUE(m.written().empty());
      EXPECT_TRUE(m.requestsWith(t::kVizBriefSentence).empty()) << "no regular report";
      // Only failures with the LLM-configuration exit code are also checked to be authentication
      // errors.
      if (c.code == kExitLLMConfig) {
        EXPECT_TRUE(err.Is(llm::ErrAuth()));
      }
    }

    const Phase* rec = nullptr;
    // The loop keeps the last record named brief-plan.
    for (const Phase& p : phases) {
      if (p.Name == "brief-plan") rec = &p;
    }
    if (!c.briefPlan) {
      EXPECT_EQ(rec, nullptr);
    } else {
      ASSERT_NE(rec, nullptr);
      // Comparing addresses checks that this record is the first in the list, not merely present.
      EXPECT_EQ(&phases.front(), rec) << "the brief plan is the run's first phase";
      EXPECT_EQ(rec->Outcome, c.briefPlan->outcome);
      EXPECT_EQ(rec->Attempts, c.briefPlan->attempts);
      EXPECT_EQ(rec->SemanticRetry, c.briefPlan->semantic);
      EXPECT_NE(rec->Error.find(c.briefPlan->errPart), std::string::npos) << rec->Error;
    }

    auto lines = m.sink.messagesWith("brief plan phase");
    if (c.messagePart.empty()) {
      // When no phase message is expected, no progress line may mention the brief plan phase.
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.messagePart), std::string::npos) << lines[0];
      // Each phase message is a single line ending in a newline.
      EXPECT_TRUE(lines[0].ends_with("\n"));
    }
    auto asked = m.requestsWith(t::kBriefPlanSentence);
    EXPECT_EQ(asked.size(), c.briefRequests);
    // The question goes to the phase trimmed; the user's instructions keep it
    // as given.
    for (const fakellm::Request& r : asked) {
      const std::string text = t::messageText(r);
      // The phase's own line carries the trimmed question, while the untrimmed prompt appears
      // elsewhere in the same text.
      EXPECT_NE(text.find("Reader's question: Which region sells most?\n"), std::string::npos);
      EXPECT_NE(text.find("  Which region sells most?\n"), std::string::npos);
      // No run language was set in these cases, so the phase text has no language line;
      // TheRunLanguageReachesThePhase covers the other side.
      EXPECT_EQ(text.find("Report language: "), std::string::npos);
    }
  }
}

// The run's language goes to the phase, and a model brief plan's page is in
// it.
TEST(BriefTrack, TheRunLanguageReachesThePhase) {
  modelRun m;
  on(m.llm, t::kBriefPlanSentence, {Reply::Chat(kSalesPlan)});
  Request req = m.request();
  req.Prompt = "Which region sells most?";
  // "ru" must appear both in the phase's request text and in the artifact of the resulting brief
  // page.
  req.Lang = "ru";
  auto res = m.run(std::move(req));
  ASSERT_TRUE(res) << res.error().Message();
  auto asked = m.requestsWith(t::kBriefPlanSentence);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(t::messageText(asked[0]).find("Report language: ru\n"), std::string::npos);
  EXPECT_EQ(loadArtifact(res->ArtifactPath).Lang, "ru");
}

// The regular report that follows a lost phase still carries the question
// as the user's instructions.
TEST(BriefTrack, TheQuestionReachesTheRegularReport) {
  modelRun m;
  // The one invalid reply makes the phase lose, so the run goes on to the regular report, whose
  // page request must still contain the question.
  on(m.llm, t::kBriefPlanSentence, {Reply::Chat(t::kNotJSON)});
  regularOK(m.llm);
  Request req = m.request();
  req.Prompt = "Which region sells most?";
  auto res = m.run(std::move(req));
  ASSERT_TRUE(res) << res.error().Message();
  auto page = m.requestsWith(t::kPageSentence);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_NE(t::messageText(page[0]).find("Which region sells most?"), std::string::npos);
}

}  // namespace
}  // namespace orvinta::report
