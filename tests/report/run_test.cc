// Whole runs through the public runner: real inputs, the page and the run
// artifact they leave, a recording progress sink, the fake chat-completions
// service where a run needs the model and the file layer where a write must
// fail.

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/sha256.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "model_run_test.h"
#include "parser/parser.h"
#include "profile/profile.h"
#include "render/render.h"
#include "report/internal/outfile.h"
#include "report/internal/pages.h"
#include "report/outfile.h"
#include "report/report.h"
#include "report/seams.h"
#include "runart/runart.h"
#include "test_util.h"

namespace orvinta::report {
namespace {

using fakellm::Reply;
using testutil::exists;
using testutil::listDir;
using testutil::modelRun;
using testutil::readFile;
using testutil::recordingSink;
using testutil::TempDir;
using testutil::writeFile;
namespace t = testutil;

// Runs whole reports through Runner and checks what each run leaves behind: the error, exit code
// and attached Failure outcome when a run stops, the start, done and fail events and debug
// messages a recording sink receives, the page and run artifact written into a temporary folder,
// and the prompts and request counts seen by a fake chat-completions server. Offline runs use
// offlineSeams, whose model settings never resolve and whose clock is fixed, so automatic names
// come out as kStem. Runs that need the model go through modelRun. File-layer tests install a
// replacement FileOps inside a ScopedFileOps scope to make one write fail or to inspect the folder
// after every file operation.
const std::string kRead = "Чтение и разбор входа";
const std::string kProfile = "Профилирование данных";
const std::string kHeuristics = "Подбор диаграмм (эвристики)";
const std::string kVizBrief = "LLM: визуальный брифинг";
const std::string kPage = "LLM: генерация страницы";
const std::string kTransform = "Трансформация данных";
const std::string kRender = "Рендеринг и запись HTML";

// The error offlineSeams' settings return; tests compare whole messages against it to tell that a
// path asked for model settings.
const std::string kNoKey = "llm: missing required configuration: LLM_API_KEY";

// The clock of automatic names, and model settings that do not resolve: the
// runs that need no model never ask for them.
Seams offlineSeams() {
  Seams s;
  // Any path that resolves model settings fails here, so an offline run reaches the model only by
  // mistake, and text input fails with exit code 3 (TextTrackFailures).
  s.Settings = []() -> base::Expected<llm::Resolved> { return base::Unexpected(kNoKey); };
  // A fixed local time, so the timestamp in automatic page names is the same in every run and the
  // tests can spell it out as kStem.
  s.LocalNow = [] { return base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, 0, "UTC"); };
  return s;
}

// Bundles a run's result with the sink that saw it, so the events can be checked after the Runner
// is gone.
struct runOutcome {
  base::Expected<Result> res;
  recordingSink sink;
};

// Runs req with offlineSeams into a sink (or none); the sink is returned
// with the result.
std::unique_ptr<runOutcome> runOffline(Request req, bool debug = false, bool withSink = true) {
  // Made on the heap so the sink whose address the Runner holds is the very object returned to the
  // caller.
  auto out = std::make_unique<runOutcome>();
  const Seams seams = offlineSeams();
  // The sink pointer is null when withSink is false, which TheRunArtifactStep uses to show a
  // failed artifact write is reported nowhere; seams lives until Run returns.
  Runner runner{withSink ? &out->sink : nullptr, debug, &seams};
  out->res = runner.Run(base::Context::Background(), std::move(req));
  return out;
}

// A two-column CSV of a header and two rows named sales.csv; with the fixed clock its automatic
// page name is kStem plus ".html" in dir.
Request csvRequest(const TempDir& dir) {
  Request req;
  req.Data = "a,b\n1,x\n2,y\n";
  req.Name = "sales.csv";
  req.OutDir = dir.path();
  return req;
}

Request noModel(const TempDir& dir) {
  Request req = csvRequest(dir);
  req.NoLLM = true;
  return req;
}

// The run artifact at path, which must load.
runart::Artifact loadArtifact(const std::string& path) {
  // A load failure records a non-fatal test failure and yields an empty artifact, so the remaining
  // checks of the test still run and report their own mismatches.
  auto a = runart::Load(readFile(path));
  EXPECT_TRUE(a) << path << ": " << a.error().Message();
  return a ? *a : runart::Artifact{};
}

// Registers the replies the fake server gives to any request whose prompt contains match.
void on(fakellm::Server& s, std::string_view match, std::vector<Reply> replies) {
  s.On(std::string(match), std::move(replies));
}

// The visualization track of the sales table with a valid viz brief and page.
void salesOK(fakellm::Server& s) {
  // Both phases of the model-planned visualization page succeed on their first attempt.
  on(s, t::kVizBriefSentence, {Reply::Chat(t::kVizBriefReply)});
  on(s, t::kPageSentence, {Reply::Chat(t::kPageReply)});
}

// The analysis track of the sales table, every phase valid.
void deepOK(fakellm::Server& s) {
  // The page reply differs from salesOK's because an analysis page is built from findings; the
  // prompt sentence that selects it is the same.
  on(s, t::kAnalysisBriefFirst, {Reply::Chat(t::kAnalysisBriefReply)});
  on(s, t::kAnalysisPlanFirst, {Reply::Chat(t::kAnalysisPlanReply)});
  on(s, t::kFindingsSentence, {Reply::Chat(t::kFindingsReply)});
  on(s, t::kPageSentence, {Reply::Chat(t::kDeepPageReply)});
}

// The automatic name of a sales.csv report under the fixed clock; TheOutputFile shows an analysis
// page takes "analysis" where this has "report".
const std::string kStem = "sales-report-20260102-030405";

// Each case bends csvRequest into one bad input and expects exit code 2; the first four stop
// before an outcome exists, the rest carry a Failure whose outcome names the input as the reason.
TEST(Run, InputFailures) {
  struct Case {
    const char* name;
    std::function<void(Request&)> setup;
    // The exit code ExitCodeOf must derive from the error.
    int code;
    // A prefix of the error message, so messages that end in a parser's own detail still match.
    std::string msg;
    bool outcome;  // a Failure with its outcome attached
    std::vector<std::string> events;
  };
  // Read is the only stage these failures touch: it starts and then fails, and no later stage
  // starts.
  const std::vector<std::string> readFailed = {"start " + kRead, "fail " + kRead};
  const Case cases[] = {
      {"AUTO is not auto", [](Request& r) { r.Encoding = "AUTO"; }, 2,
       "parser: unknown encoding \"AUTO\"", false, readFailed},
      {"the deep guard comes first",
       [](Request& r) {
         // Four conflicts at once (a brief plan, deep mode, inline metadata and a text file name);
         // the message shows the plan-versus-deep guard is checked before the contract and text
         // checks.
         r.Brief = plan::Brief{};
         r.Deep = true;
         r.MetaData = "{}";
         r.Name = "notes.txt";
       },
       2,
       "--plan builds the page from the authored brief without LLM \u2014 it is incompatible with "
       "--deep (the analysis track plans its own page)",
       false, readFailed},
      {"a brief plan and a contract",
       [](Request& r) {
         r.Brief = plan::Brief{};
         r.MetaPath = "contract.json";
       },
       2,
       "--plan carries its own units in its units block \u2014 a --meta data contract cannot "
       "apply to it; fold the units into the plan",
       false, readFailed},
      {"a brief plan on free text, found by detection",
       [](Request& r) {
         r.Brief = plan::Brief{};
         r.Name = "notes.txt";
         r.Data = "Revenue grew by 5% in May.";
       },
       2,
       "--plan binds to tabular data; free text needs the extract phase first \u2014 extract once "
       "(orvinta text.txt), then pass the resulting dataset with --plan",
       false, readFailed},
      {"CSV is not csv", [](Request& r) { r.Format = "CSV"; }, 2,
       "unknown format \"CSV\" (want csv, json, md, yaml, toml or text)", true, readFailed},
      {"undetectable content",
       [](Request& r) {
         // With no name the format must come from the content, and these bytes match none.
         r.Name = "";
         r.Data = std::string("\x01\x02\x03\x04", 4);
       },
       2, "parser: detect: cannot determine input format", true, readFailed},
      {"standard input that does not parse",
       [](Request& r) {
         // Truncated JSON read from standard input: the empty name leaves "parse : " with a space
         // before the colon in the message.
         r.Name = "";
         r.Format = "json";
         r.Data = "[{\"a\":1},";
       },
       2, "parse : parser: json: ", true, readFailed},
      {"free text without the model",
       [](Request& r) {
         // Reading succeeds here, so Read ends with done, and the failure comes from needing the
         // model for text while NoLLM is set.
         r.Format = "text";
         r.NoLLM = true;
       },
       2,
       "text input requires the LLM: --no-llm cannot extract datasets from free text",
       true,
       {"start " + kRead, "done " + kRead}},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so the empty listing at the end proves this case wrote neither page
    // nor artifact nor temporary file.
    TempDir dir;
    Request req = csvRequest(dir);
    c.setup(req);
    auto r = runOffline(std::move(req));
    ASSERT_FALSE(r->res) << c.name;
    const base::Error& err = r->res.error();
    EXPECT_EQ(ExitCodeOf(err), c.code) << c.name;
    EXPECT_TRUE(err.Message().starts_with(c.msg)) << c.name << ": " << err.Message();
    // Null for errors that carry no outcome, which is what the outcome flag of each case predicts.
    const Failure* failure = FailureOf(err);
    EXPECT_EQ(failure != nullptr, c.outcome) << c.name;
    if (failure != nullptr) {
      EXPECT_EQ(failure->Outcome.Status, "failed");
      // Table input without deep mode is reported on the visualization track even when it fails.
      EXPECT_EQ(failure->Outcome.Track, "visualization") << c.name;
      EXPECT_EQ(failure->Outcome.Exit.Code, c.code);
      EXPECT_EQ(failure->Outcome.Exit.Reason, "input");
    }
    EXPECT_EQ(r->sink.events, c.events) << c.name;
    EXPECT_TRUE(listDir(dir.path()).empty()) << c.name << ": no page";
  }
}

// The artifact's record of the input, and its table, show what the input
// was decoded to.
TEST(Run, DecodingAndTheLowConfidenceLine) {
  // Whatever legacy code page detection picks for the single high byte, the expected debug line
  // and decoded text are built from that pick rather than assumed.
  const std::string_view guess = parser::DetectLegacy("a,b\n\xE0,1\n").Name;
  const std::string lowLine =
      "orvinta: input encoding detected as " + std::string(guess) +
      " with low confidence; if the report has mojibake, pass --encoding explicitly "
      "(utf-8|cp1251|koi8-r|cp866|iso-8859-5|mac-cyrillic)\n";
  // Decoding the same bytes with the guessed code page gives the text the artifact's hash and size
  // must describe.
  auto guessed = parser::DecodeWith(guess, base::ShareString(std::string("a,b\n\xE0,1\n")));
  ASSERT_TRUE(guessed);
  struct Case {
    const char* name;
    std::string data;
    std::string encoding;
    std::vector<std::string> debug;
    std::string decoded;
  };
  // Valid UTF-8, an explicit "auto" and an explicit code page are all silent; only a guess on
  // non-UTF-8 bytes yields the low-confidence line.
  const Case cases[] = {
      {"valid UTF-8", "a,b\n\u044f,1\n", "", {}, "a,b\n\u044f,1\n"},
      {"auto spelled out", "a,b\n\u044f,1\n", "auto", {}, "a,b\n\u044f,1\n"},
      {"one high byte", "a,b\n\xE0,1\n", "", {lowLine}, std::string(**guessed)},
      {"an explicit code page", "a,b\n\xE0,1\n", "cp1251", {}, "a,b\n\u0430,1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Request req = noModel(dir);
    req.Data = c.data;
    req.Encoding = c.encoding;
    // Debug is on so the low-confidence line reaches the sink when it is produced.
    auto r = runOffline(std::move(req), /*debug=*/true);
    ASSERT_TRUE(r->res) << r->res.error().Message();
    EXPECT_EQ(r->sink.messagesWith("low confidence"), c.debug);
    const runart::Artifact a = loadArtifact(r->res->ArtifactPath);
    // Hash and size are of the decoded text: in the cp1251 case the input is 8 bytes but Bytes
    // must be 9, because the decoded letter takes two UTF-8 bytes.
    EXPECT_EQ(a.Input.SHA256, base::Sha256Hex(c.decoded));
    EXPECT_EQ(a.Input.Bytes, static_cast<int64_t>(c.decoded.size()));
    ASSERT_EQ(a.Datasets.size(), 1u);
    // The first cell of the first data row; skipping the 4 bytes of "a,b\n" in the decoded text
    // puts that cell's text at the start of what it is compared with.
    const std::string_view cell = a.Datasets[0].Table.At(0, 0).Text();
    EXPECT_TRUE(base::ValidUTF8(cell));
    EXPECT_EQ(cell, std::string_view(c.decoded).substr(4, cell.size()));
  }
}

// The functions the run reads its input with: the request's bytes are
// shared, valid UTF-8 is neither copied by decoding nor by parsing, and the
// json and md tables' texts view that one buffer.
TEST(Run, TheInputIsDecodedInPlace) {
  // Each format carries 50 rows; the csv rows have 50 distinct names while the json and md rows
  // repeat one.
  for (const char* format : {"csv", "json", "md"}) {
    SCOPED_TRACE(format);
    std::string rows;
    if (std::string_view(format) == "csv") {
      rows = "a,b\n";
      for (int i = 0; i < 50; ++i) rows += std::to_string(i) + ",name" + std::to_string(i) + "\n";
    } else if (std::string_view(format) == "json") {
      rows = "[";
      for (int i = 0; i < 50; ++i) rows += std::string(i ? "," : "") + R"({"a":1,"b":"name"})";
      rows += "]";
    } else {
      rows = "| a | b |\n|---|---|\n";
      for (int i = 0; i < 50; ++i) rows += "| 1 | name |\n";
    }
    // The buffer's address is taken before the string is moved into shared bytes; the 50 rows make
    // the string far longer than any small-string buffer, so its data can stay in place through
    // the move.
    const char* original = rows.data();
    base::SharedBytes data = base::ShareString(std::move(rows));
    const std::string_view encoding = parser::DetectLegacy(*data).Name;
    auto decoded = parser::DecodeWith(encoding, std::move(data));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    // Decoding valid UTF-8 must hand back the same buffer rather than a copy.
    EXPECT_EQ((*decoded)->data(), original);
    auto table = parser::Parse(*decoded, format);
    ASSERT_TRUE(table) << table.error().Message();
    // Column 1 is b, the text column, whose cells are the ones that could view the input.
    const std::string_view cell = table->At(0, 1).Text();
    // The cell views the input when its whole byte range lies within the decoded buffer.
    const bool inside = cell.data() >= (*decoded)->data() &&
                        cell.data() + cell.size() <= (*decoded)->data() + (*decoded)->size();
    // The csv reader copies the texts of a column of few distinct values
    // once each, so that its table need not keep the input.
    EXPECT_EQ(inside, std::string_view(format) != "csv");
  }
}

// "Привет, 123" in code page 1251: shorter than its UTF-8 form.
const std::string kGreetingCP1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, 123";
// Its UTF-8 form takes 17 bytes (six two-byte letters and five one-byte characters), while the
// code-page form above takes 11.
const std::string kGreeting = "Привет, 123";

// The dataset the model extracts from the greeting, and a page for it.
void greetingOK(fakellm::Server& s) {
  // One extracted dataset whose quote and row source both appear in the greeting, then a page that
  // sums n per word into sum_n.
  on(s, t::kExtractSentence,
     {Reply::Chat(R"({"datasets":[{"name":"extracted","quotes":["Привет, 123"],)"
                  R"("columns":[{"name":"word","type":"string"},{"name":"n","type":"number"}],)"
                  R"("rows":[{"values":["Привет",123],"source":"Привет, 123"}]}]})")});
  on(s, t::kVizBriefSentence,
     {Reply::Chat(R"({"domain":"a greeting \u2014 signs: one word and one number",)"
                  R"("fields":[{"field":"word","role":"category"},{"field":"n","role":"number"}],)"
                  R"("angles":[{"angle":"groups","plan":"bar of n by word"}]})")});
  on(s, t::kPageSentence,
     {Reply::Chat(
         R"({"title":"Greeting","overview":"One number.",)"
         R"("sections":[{"heading":"N by word","text":"N by word.","dataset":"extracted",)"
         R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"word","type":"nominal"},)"
         R"("y":{"field":"sum_n","type":"quantitative"}}},)"
         R"("transform":{"groupBy":["word"],"aggs":[{"column":"n","op":"sum"}]}}}]})")});
}

// The budget is set to the decoded size and one byte under it: 17 passes and 16 fails, though both
// exceed the 11 raw bytes, so the check must count decoded bytes.
TEST(Run, TextBudgetCountsTheDecodedBytes) {
  ASSERT_LT(kGreetingCP1251.size(), kGreeting.size());
  for (int64_t over : {0, 1}) {
    SCOPED_TRACE(over);
    modelRun m;
    greetingOK(m.llm);
    // over 0 gives a budget of exactly 17 bytes, over 1 gives 16.
    m.settings.MaxInputBytes = static_cast<int64_t>(kGreeting.size()) - over;
    Request req = m.request(/*text=*/true);
    req.Data = kGreetingCP1251;
    req.Encoding = "cp1251";
    req.Format = "text";
    auto res = m.run(std::move(req));
    if (over == 0) {
      ASSERT_TRUE(res) << res.error().Message();
      auto asked = m.requestsWith(t::kExtractSentence);
      ASSERT_EQ(asked.size(), 1u);
      // The extraction prompt must carry the decoded UTF-8 text, not the raw code-page bytes.
      EXPECT_NE(t::messageText(asked[0]).find("Raw input text:\n\n" + kGreeting + "\n\n"),
                std::string::npos);
      const runart::Artifact a = loadArtifact(res->ArtifactPath);
      EXPECT_EQ(a.Input.Format, "text");
      ASSERT_EQ(a.Datasets.size(), 1u);
      EXPECT_EQ(a.Datasets[0].Name, "extracted");
      continue;
    }
    // The message quotes the decoded size and the budget, 17 and 16 here.
    ASSERT_FALSE(res);
    EXPECT_EQ(ExitCodeOf(res.error()), 2);
    EXPECT_EQ(res.error().Message(),
              "text input is " + std::to_string(kGreeting.size()) +
                  " bytes, over the LLM_MAX_INPUT_BYTES budget of " +
                  std::to_string(kGreeting.size() - 1) +
                  " \u2014 raise the budget (env LLM_MAX_INPUT_BYTES / config max_input_bytes, up "
                  "to 10 MiB) or split the document; silent truncation would cut numbers "
                  "mid-record");
    EXPECT_NE(FailureOf(res.error()), nullptr);
    // The budget is checked before any request is sent to the model.
    EXPECT_EQ(m.llm.RequestCount(), 0u);
  }
}

TEST(Run, TextTrackFailures) {
  {
    TempDir dir;
    Request req = csvRequest(dir);
    // Text input needs model settings, which offlineSeams never resolves, so the failure comes
    // before any file is written.
    req.Format = "text";
    auto r = runOffline(std::move(req));
    ASSERT_FALSE(r->res);
    EXPECT_EQ(ExitCodeOf(r->res.error()), 3);
    EXPECT_EQ(r->res.error().Message(), kNoKey);
    // Exit 3 pairs with the llm-config reason, as against exit 2 and the input reason for bad
    // input.
    EXPECT_EQ(FailureOf(r->res.error())->Outcome.Exit.Reason, "llm-config");
    EXPECT_TRUE(listDir(dir.path()).empty());
  }
  {
    modelRun m;
    // The server rejects extraction, so the run fails in the first model phase with exit code 4.
    on(m.llm, t::kExtractSentence, {Reply::Status(400, R"({"error":"bad request"})")});
    Request req = m.request(/*text=*/true);
    req.Deep = true;
    auto res = m.run(std::move(req));
    ASSERT_FALSE(res);
    EXPECT_EQ(ExitCodeOf(res.error()), 4);
    EXPECT_TRUE(res.error().Message().starts_with("llm extraction failed (llm: "))
        << res.error().Message();
    // Deep mode puts even a failed text run on the analysis track.
    EXPECT_EQ(FailureOf(res.error())->Outcome.Track, "analysis");
    EXPECT_TRUE(m.written().empty());
  }
}

// Checks the full event list, the page and artifact paths, and the outcome, with and without the
// model.
TEST(Run, StagesInOrderEachEndedOnce) {
  struct Case {
    const char* name;
    bool noLLM;
    // The stage events between Profile and Transform, which differ by whether the model plans the
    // page.
    std::vector<std::string> planned;  // the events of the page plan
    std::string origin;
    // One done per stage: five stages without the model, six with it, since the model splits
    // planning into two.
    int doneCalls;
  };
  const Case cases[] = {
      {"without the model",
       true,
       {"start " + kHeuristics, "done " + kHeuristics},
       "heuristics (--no-llm)",
       5},
      {"with the model",
       false,
       {"start " + kVizBrief, "done " + kVizBrief, "start " + kPage, "done " + kPage},
       "llm",
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelRun m;
    salesOK(m.llm);
    Request req = m.request();
    req.NoLLM = c.noLLM;
    // Debug is on, yet without the model the only message is the artifact line, as checked below.
    auto res = m.run(std::move(req), base::Context::Background(), /*debug=*/true);
    ASSERT_TRUE(res) << res.error().Message();
    std::vector<std::string> events = {"start " + kRead, "done " + kRead, "start " + kProfile,
                                       "done " + kProfile};
    events.insert(events.end(), c.planned.begin(), c.planned.end());
    for (const std::string& s : {kTransform, kRender}) {
      events.push_back("start " + s);
      events.push_back("done " + s);
    }
    EXPECT_EQ(m.sink.events, events);
    EXPECT_EQ(m.sink.doneCalls, c.doneCalls);
    EXPECT_EQ(m.sink.failCalls, 0);

    // The page goes into the request's folder under the automatic name, and its sidecar takes the
    // same stem with ".run.json".
    EXPECT_EQ(res->ReportPath, m.dir / (kStem + ".html"));
    EXPECT_EQ(res->ReportBytes, static_cast<int64_t>(res->HTML.size()));
    EXPECT_EQ(readFile(res->ReportPath), res->HTML);
    EXPECT_EQ(res->ArtifactPath, m.dir / (kStem + ".run.json"));
    EXPECT_EQ(res->Track, "visualization");
    EXPECT_EQ(res->Origin, c.origin);
    EXPECT_EQ(loadArtifact(res->ArtifactPath).Input.Format, "csv");
    // The artifact path is announced once, and as the last message of the run.
    EXPECT_EQ(m.sink.messagesWith("run artifact"),
              std::vector<std::string>{"orvinta: run artifact: " + res->ArtifactPath + "\n"});
    EXPECT_EQ(m.sink.messages.back(), "orvinta: run artifact: " + res->ArtifactPath + "\n");
    if (c.noLLM) {
      // The whole outcome serialised: without the model it has no phases, and exit code 0 pairs
      // with reason ok.
      auto outcome = jsonx::Marshal(res->Outcome);
      EXPECT_EQ(*outcome, R"({"schema_version":1,"status":"ok","track":"visualization",)"
                          R"("report":{"path":")" +
                              res->ReportPath + R"(","bytes":)" + std::to_string(res->ReportBytes) +
                              R"(},"run_artifact":{"path":")" + res->ArtifactPath +
                              R"("},"exit":{"code":0,"reason":"ok"}})");
      EXPECT_EQ(m.llm.RequestCount(), 0u);
      EXPECT_EQ(m.sink.messages,
                std::vector<std::string>{"orvinta: run artifact: " + res->ArtifactPath + "\n"});
    } else {
      EXPECT_EQ(res->Outcome.Status, "ok");
      // Two phases with the model: the viz brief and the page.
      EXPECT_EQ(res->Outcome.Phases.size(), 2u);
    }
  }
}

// The layer of the system's file operations whose writes into the second
// temporary file made (the run artifact's; the page's is the first) fail
// with ENOSPC.
FileOps failingSecondFile(FileOps ops) {
  // Shared through a shared_ptr so every copy of the wrapping lambdas counts the same files and
  // names the same failing descriptor.
  struct state {
    std::atomic<int> files{0};
    std::atomic<int> failingFd{-1};
  };
  auto st = std::make_shared<state>();
  // Only successful opens count, from either way of making a temporary file, so a failed unnamed
  // open followed by a named one still counts as one file; the second counted file is the
  // artifact's.
  auto made = [st](int fd) {
    if (fd >= 0 && ++st->files == 2) st->failingFd = fd;
    return fd;
  };
  ops.openUnnamed = [made, f = ops.openUnnamed](const char* folder, mode_t mode) {
    return made(f(folder, mode));
  };
  ops.mkstemp = [made, f = ops.mkstemp](char* tmpl) { return made(f(tmpl)); };
  // Writes to the artifact's temporary file report a full disk; every other descriptor passes
  // through to the real write.
  ops.write = [st, f = ops.write](int fd, const void* b, size_t n) -> ssize_t {
    if (fd == st->failingFd) {
      errno = ENOSPC;
      return -1;
    }
    return f(fd, b, n);
  };
  return ops;
}

// A stale sidecar sits beside the fixed page path before each run; it must be replaced when an
// artifact is written and removed otherwise, while the run itself succeeds with exit code 0.
TEST(Run, TheRunArtifactStep) {
  struct Case {
    const char* name;
    bool noArtifact;
    bool fail;
    bool sink;
  };
  const Case cases[] = {
      {"written", false, false, true},
      {"switched off", true, false, true},
      {"failed", false, true, true},
      {"failed without a sink", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Request req = noModel(dir);
    req.Out = dir / "r.html";
    req.NoRunArtifact = c.noArtifact;
    // The stale file the run must not leave beside the new page.
    writeFile(dir / "r.run.json", "stale");
    std::unique_ptr<runOutcome> r;
    const FileOps ops = c.fail ? failingSecondFile(systemFileOps()) : systemFileOps();
    {
      // The replacement file layer holds only for this run; the checks below use the system's.
      ScopedFileOps guard(ops);
      r = runOffline(std::move(req), false, c.sink);
    }
    ASSERT_TRUE(r->res) << r->res.error().Message();
    EXPECT_EQ(r->res->ReportPath, dir / "r.html");
    EXPECT_EQ(readFile(dir / "r.html"), r->res->HTML);
    // The artifact exists only when it was neither switched off nor made to fail.
    const bool written = !c.noArtifact && !c.fail;
    EXPECT_EQ(r->res->ArtifactPath.empty(), !written);
    EXPECT_EQ(r->res->Outcome.RunArtifact.has_value(), written);
    EXPECT_EQ(r->res->Outcome.Exit.Code, 0);
    if (written) {
      EXPECT_EQ(r->res->ArtifactPath, dir / "r.run.json");
      EXPECT_EQ(loadArtifact(dir / "r.run.json").Input.Name, "sales.csv");
    } else {
      EXPECT_FALSE(exists(dir / "r.run.json")) << "no stale sidecar";
    }
    // The page alone, or the page and its artifact: no stale sidecar and no leftover temporary
    // file.
    EXPECT_EQ(listDir(dir.path()).size(), written ? 2u : 1u);
    if (c.fail && c.sink) {
      EXPECT_EQ(r->sink.messages,
                std::vector<std::string>{"orvinta: run artifact not written: write " + dir.path() +
                                         "/.orvinta-*: no space left on device\n"});
    }
  }
}

// f, then check, with the errno f left.
template <class R, class... A>
std::function<R(A...)> thenCheck(std::function<R(A...)> f, const std::function<void()>& check) {
  return [f = std::move(f), check](A... a) {
    R r = f(a...);
    const int err = errno;
    check();
    errno = err;
    return r;
  };
}

// The file layer of ops with check run after every operation: what check
// sees is what a writer stopped (or killed) right there leaves on disk.
FileOps checkedAfterEach(FileOps ops, const std::function<void()>& check) {
  // Every operation the writers use is wrapped, so check sees the folder after each single step,
  // as a writer stopped there would leave it.
  ops.open = thenCheck(ops.open, check);
  ops.openUnnamed = thenCheck(ops.openUnnamed, check);
  ops.linkFd = thenCheck(ops.linkFd, check);
  ops.mkstemp = thenCheck(ops.mkstemp, check);
  ops.write = thenCheck(ops.write, check);
  ops.fchmod = thenCheck(ops.fchmod, check);
  ops.fsync = thenCheck(ops.fsync, check);
  ops.close = thenCheck(ops.close, check);
  ops.rename = thenCheck(ops.rename, check);
  ops.renameNoReplace = thenCheck(ops.renameNoReplace, check);
  ops.link = thenCheck(ops.link, check);
  ops.unlink = thenCheck(ops.unlink, check);
  return ops;
}

// What the first run left: kFirstPage, and an artifact of kFirstArtifact.
const std::string kFirstPage = "<html>first</html>";
const std::string kFirstArtifact = "first";

// The pages in dir that lie beside a run artifact of another run: one of
// the two is the first run's and the other is not.
std::vector<std::string> strangerPairs(const std::string& dir) {
  // A page and its sidecar disagree when exactly one of them holds the first run's marker; for
  // example a new r.html beside an r.run.json still holding "first" yields "the second page beside
  // the first artifact".
  std::vector<std::string> out;
  for (const std::string& name : listDir(dir)) {
    if (!name.ends_with(".html")) continue;
    // The sidecar is found by the same path rule the runner uses, so only pairs the runner would
    // treat as belonging together are checked.
    const std::string sidecar = SidecarPath(dir + "/" + name);
    if (!exists(sidecar)) continue;
    const bool firstPage = readFile(dir + "/" + name) == kFirstPage;
    const bool firstArtifact = readFile(sidecar) == kFirstArtifact;
    if (firstPage != firstArtifact) {
      out.push_back(std::string(firstPage ? "the first" : "the second") + " page beside " +
                    (firstArtifact ? "the first" : "the second") + " artifact");
    }
  }
  return out;
}

// A second run over what a first one left: at no moment may its page lie
// beside the first run's artifact, whatever the file system offers and
// whether or not the second run writes an artifact of its own.
TEST(Run, APageNeverLiesBesideAnotherRunsArtifact) {
  struct Case {
    const char* name;
    // With an automatic name the first run is left as only an artifact at kStem's name, so the new
    // page must take another name.
    bool fixedPath;  // --out, over the first run's page; else an automatic name
    bool noArtifact;
    bool artifactFails;
  };
  const Case cases[] = {
      {"--out", true, false, false},
      {"--out --no-run-artifact", true, true, false},
      {"--out, the artifact failing", true, false, true},
      {"automatic name", false, false, false},
      {"automatic name, --no-run-artifact", false, true, false},
  };
  for (bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      // Each case runs twice: with unnamed temporary files allowed, and with them refused.
      SCOPED_TRACE(std::string(c.name) + (unnamed ? "" : ", named temporary files"));
      TempDir dir;
      // The first run: a page and its artifact at the fixed path, or just
      // the artifact left at the first automatic name.
      if (c.fixedPath) writeFile(dir / "r.html", kFirstPage);
      writeFile(dir / (c.fixedPath ? "r.run.json" : kStem + ".run.json"), kFirstArtifact);

      Request req = noModel(dir);
      if (c.fixedPath) req.Out = dir / "r.html";
      req.NoRunArtifact = c.noArtifact;

      int stops = 0;
      std::vector<std::string> seen;
      FileOps base = systemFileOps();
      // Refusing every unnamed open with EOPNOTSUPP makes the writers take their other way of
      // making temporary files.
      if (!unnamed) base.openUnnamed = [](const char*, mode_t) { return errno = EOPNOTSUPP, -1; };
      // The artifact failure sits under the check wrapper, so the checks also run after the
      // failing write.
      if (c.artifactFails) base = failingSecondFile(base);
      // After every file operation the folder is searched for mismatched pairs, and each one found
      // is recorded.
      FileOps ops = checkedAfterEach(base, [&] {
        ++stops;
        for (std::string& m : strangerPairs(dir.path())) seen.push_back(std::move(m));
      });
      std::unique_ptr<runOutcome> r;
      {
        ScopedFileOps guard(ops);
        r = runOffline(std::move(req));
      }
      ASSERT_TRUE(r->res) << r->res.error().Message();
      // At least four stops shows the checks really ran during the writes.
      EXPECT_GE(stops, 4);
      EXPECT_EQ(seen, std::vector<std::string>{});

      // The automatic case expects the "-2" name, since kStem's name already has the first run's
      // artifact beside it.
      const std::string page = c.fixedPath ? dir / "r.html" : dir / (kStem + "-2.html");
      EXPECT_EQ(r->res->ReportPath, page);
      EXPECT_EQ(readFile(page), r->res->HTML);
      const bool written = !c.noArtifact && !c.artifactFails;
      if (written) {
        EXPECT_EQ(loadArtifact(SidecarPath(page)).Input.Name, "sales.csv");
      } else {
        // No artifact of its own means no sidecar at all, including the first run's at a fixed
        // path.
        EXPECT_FALSE(exists(SidecarPath(page)));
      }
      if (!c.fixedPath) {
        // The first artifact at the automatic name belongs to no page of this run and must stay
        // unchanged.
        EXPECT_EQ(readFile(dir / (kStem + ".run.json")), kFirstArtifact)
            << "not the page's to remove";
      }
      for (const std::string& n : listDir(dir.path())) {
        // No temporary file of either run's writers may remain.
        EXPECT_FALSE(n.starts_with(".orvinta-")) << n;
      }
    }
  }
}

TEST(Run, TheOutputFile) {
  // A fixed relative path comes back exactly as given.
  {
    modelRun m;
    deepOK(m.llm);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The run works inside its own folder so the relative output path lands there; the old
    // directory is restored before any assertion can return early.
    ASSERT_EQ(::chdir(m.dir.path().c_str()), 0);
    Request req = m.request();
    req.Out = "./page.html";
    req.Deep = true;
    auto res = m.run(std::move(req));
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->ReportPath, "./page.html");
    EXPECT_EQ(res->ArtifactPath, "./page.run.json");
    // The outcome's registry counts from the deep run's analyses.
    EXPECT_EQ(res->Outcome.Registry, (OutcomeRegistry{1, 1}));
    // Only the page and its sidecar are written, with names derived from "./page.html".
    EXPECT_EQ(m.written(), (std::vector<std::string>{"page.html", "page.run.json"}));
  }

  // An analysis page is named by its kind, into a folder made on the way.
  modelRun m;
  deepOK(m.llm);
  Request req = m.request();
  // Neither level of this folder exists before the run.
  req.OutDir = m.dir / "made/here";
  req.Deep = true;
  auto res = m.run(std::move(req));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->ReportPath, m.dir / "made/here/sales-analysis-20260102-030405.html");
}

// A page that passes its checks and that the renderer refuses: a number
// literal of the chart beyond the double range.
const std::string_view kUnrenderablePageReply =
    R"({"title":"Sales by region","overview":"Regional sales by its signs.",)"
    R"("sections":[{"heading":"Sales by region","text":"Sum of sales by region.","dataset":"table",)"
    R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},)"
    R"("y":{"field":"sum_sales","type":"quantitative","scale":{"domain":[0,1e999]}}}},)"
    R"("transform":{"groupBy":["region"],"aggs":[{"column":"sales","op":"sum"}]}}}]})";

// Write and create failures exit with 5 and render failures with 1; in every case Render is the
// failing stage and no page is left.
TEST(Run, WriteAndRenderFailures) {
  struct Case {
    const char* name;
    std::function<void(Request&, fakellm::Server&, const TempDir&)> setup;
    int code;
    std::function<std::string(const TempDir&)> msg;
  };
  const Case cases[] = {
      {"a fixed path in a missing folder",
       [](Request& r, fakellm::Server&, const TempDir& d) {
         r.NoLLM = true;
         r.Out = d / "none/r.html";
       },
       5,
       [](const TempDir& d) {
         // The missing folder shows up when the temporary file beside the page is opened.
         return "write " + d.path() + "/none/r.html: open " + d.path() +
                "/none/.orvinta-*: no such file or directory";
       }},
      {"an output folder under a file",
       [](Request& r, fakellm::Server&, const TempDir& d) {
         r.NoLLM = true;
         writeFile(d / "file", "");
         r.OutDir = d / "file/sub";
       },
       5,
       [](const TempDir& d) {
         // Creating the folder fails at the plain file on the way, and the message suggests the
         // options that choose another place.
         return "create " + d.path() + "/file/sub: mkdir " + d.path() +
                "/file: not a directory (set --out-dir or --out to pick another location)";
       }},
      {"the renderer's message once",
       [](Request&, fakellm::Server& s, const TempDir&) {
         on(s, t::kVizBriefSentence, {Reply::Chat(t::kVizBriefReply)});
         // The viz brief is valid, so the failure comes only from the page's chart.
         on(s, t::kPageSentence, {Reply::Chat(kUnrenderablePageReply)});
       },
       1,
       [](const TempDir&) {
         // The renderer's prefix appears once, not added again by the run.
         return std::string("render: charts: json: unsupported value: 1e999");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelRun m;
    Request req = m.request();
    c.setup(req, m.llm, m.dir);
    auto res = m.run(std::move(req));
    ASSERT_FALSE(res);
    EXPECT_EQ(ExitCodeOf(res.error()), c.code);
    EXPECT_EQ(res.error().Message(), c.msg(m.dir));
    ASSERT_NE(FailureOf(res.error()), nullptr);
    EXPECT_EQ(m.sink.events.back(), "fail " + kRender);
    for (const std::string& n : listDir(m.dir.path())) {
      EXPECT_FALSE(n.ends_with(".html")) << n;
    }
  }
  // A renderer's message gets the prefix it lacks.
  EXPECT_EQ(render::ErrorText(base::Error("boom")), "render: boom");
}

TEST(Run, ContractMessages) {
  TempDir dir;
  const std::string file = dir / "contract.json";
  // Column b of the csv holds strings, so giving it a measure role must fail.
  writeFile(file, R"({"datasets":{"table":{"columns":{"b":{"role":"measure_additive"}}}}})");
  struct Case {
    std::string metaData;
    std::string metaPath;
    // Compared as a prefix, since several messages end in a list or a reader's own detail.
    std::string msg;  // a prefix
  };
  const Case cases[] = {
      {"", dir / "none.json", "meta: read " + dir.path() + "/none.json: no such file or directory"},
      {"", file,
       "meta: dataset \"table\" column \"b\" has measure_additive semantics but the column type "
       "is string (a measure must be numeric) \u2014 fix the metadata file"},
      {"{", "", "meta: not valid JSON: invalid JSON: "},
      {R"({"datasets":{"sales":{}}})", "", "meta: dataset \"sales\" is not part of this run"},
      {R"({"datasets":{"table":{"columns":{"zz":{"unit":"x"}}}}})", "",
       "meta: dataset \"table\" has no column \"zz\""},
      {R"({"datasets":{"table":{"columns":{"a":{"role":"weird"}}}}})", "",
       "meta: column \"a\" role \"weird\" is not one of: "},
      {R"({"datasets":{"table":{"columns":{"a":{"role":"time","weight":true}}}}})", "",
       "meta: dataset \"table\" column \"a\" has role \"time\" but the column type is number (not "
       "a date) \u2014 fix the metadata file"},
      {R"({"datasets":{"*":{"columns":{"b":{"weight":true}}}}})", "",
       "meta: dataset \"table\" column \"b\" has weight semantics but the column type is string"},
      {R"({"datasets":{"table":{"columns":{"b":{"role":"categorical","weight":true}}}}})", "",
       "meta: dataset \"table\" column \"b\" has categorical semantics but the column type is "
       "string"},
  };
  // The failure is at the profile stage, exit code 2, and the folder is left with the contract
  // file alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    // The same folder serves every case, so the listing below also shows no earlier case left
    // anything.
    Request req = noModel(dir);
    req.MetaData = c.metaData;
    req.MetaPath = c.metaPath;
    auto r = runOffline(std::move(req));
    ASSERT_FALSE(r->res);
    EXPECT_EQ(ExitCodeOf(r->res.error()), 2);
    EXPECT_TRUE(r->res.error().Message().starts_with(c.msg)) << r->res.error().Message();
    ASSERT_NE(FailureOf(r->res.error()), nullptr);
    EXPECT_EQ(r->sink.events.back(), "fail " + kProfile);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"contract.json"}) << "no page";
  }
}

// The contract reaches the datasets, the model's prompts and the analysis
// executor's calendar: weeks from Sunday, fiscal quarters from April.
TEST(Run, ContractApplied) {
  // Three analyses over the contract's calendar: a group sum, a weekly sum and a quarterly sum.
  modelRun m;
  on(m.llm, t::kAnalysisBriefFirst, {Reply::Chat(t::kAnalysisBriefReply)});
  on(m.llm, t::kAnalysisPlanFirst,
     {Reply::Chat(
         R"({"analyses":[{"id":"a1","dataset":"table","op":"group_stat","columns":["region","sales"],)"
         R"("question":"Sales by region","agg":"sum"},)"
         R"({"id":"w1","dataset":"table","op":"period_stat","columns":["date","sales"],)"
         R"("question":"Sales by week","agg":"sum","grain":"week"},)"
         R"({"id":"q1","dataset":"table","op":"period_stat","columns":["date","sales"],)"
         R"("question":"Sales by quarter","agg":"sum","grain":"quarter"}]})")});
  on(m.llm, t::kFindingsSentence, {Reply::Chat(t::kFindingsReply)});
  on(m.llm, t::kPageSentence, {Reply::Chat(t::kDeepPageReply)});
  Request req = m.request();
  // 2024-03-30 is a Saturday: its Sunday starts the week of the next row.
  req.Data = "date,region,sales\n2024-03-30,North,10\n2024-03-31,South,20\n2024-04-02,East,5\n";
  req.Deep = true;
  // Grain and observation unit reach the dataset and the prompts, the calendar moves week starts
  // to Sunday and fiscal years to the fourth month, and the padded goal is trimmed.
  req.MetaData = R"({"datasets":{"table":{"observation_unit":"order","grain":"day",)"
                 R"("columns":{"sales":{"role":"measure_additive","unit":"RUB"}}}},)"
                 R"("calendar":{"week_start":"sun","fiscal_year_start":4},)"
                 R"("analysis_goal":"  margins  "})";
  // Extra operator instructions, which the prompt must place after the contract's analysis goal.
  req.SystemPromptExtra = "be brief";
  auto res = m.run(std::move(req));
  ASSERT_TRUE(res) << res.error().Message();

  const runart::Artifact a = loadArtifact(res->ArtifactPath);
  ASSERT_EQ(a.Datasets.size(), 1u);
  const runart::DatasetRecord& ds = a.Datasets[0];
  EXPECT_EQ(ds.ObservationUnit, "order");
  // One semantics entry per column in column order, so index 2 is sales.
  ASSERT_EQ(ds.Semantics.size(), 3u);
  EXPECT_EQ(ds.Semantics[2].Role, "measure_additive");
  EXPECT_EQ(ds.Semantics[2].Unit, "RUB");
  ASSERT_TRUE(a.Registry);
  const std::string registry = *jsonx::Marshal(*a.Registry);
  // The labels of Sunday-start weeks and of fiscal quarters must appear in the registry.
  for (const char* label : {"2024-03-24", "2024-03-31", "2023-FQ4", "2024-FQ1"}) {
    EXPECT_NE(registry.find(label), std::string::npos) << label << " in " << registry;
  }
  // The Monday that would start the week without the contract must not appear.
  EXPECT_EQ(registry.find("2024-03-25"), std::string::npos) << "no week from Monday";

  const auto asked = m.requestsWith(t::kAnalysisPlanFirst);
  ASSERT_EQ(asked.size(), 1u);
  const std::string text = t::messageText(asked[0]);
  // The prompt names the declared grain and the observation unit.
  EXPECT_NE(text.find("\nRow grain: one row = one day (declared data contract"), std::string::npos);
  EXPECT_NE(text.find("\nOne row represents: order"), std::string::npos);
  // The contract's goal, trimmed, comes first under the operator instructions and the request's
  // own extra text follows it.
  EXPECT_NE(text.find("Additional operator instructions (apply on top of everything above):\n"
                      "Data contract analysis goal (persistent, set by the data owner): margins\n"
                      "be brief"),
            std::string::npos);
  EXPECT_NE(text.find("in the language of the data \u2014 detect it from the data values"),
            std::string::npos);
}

// The first dataset whose contract fails stops the loop; those before it
// keep what they got.
TEST(ApplyMeta, TheFirstFailureStopsTheLoop) {
  // Three single-column tables: one and three numeric, two a string column.
  auto table = [](const char* csv) { return *parser::Parse(std::string(csv), "csv"); };
  std::vector<llm::DatasetRef> refs(3);
  const char* names[] = {"one", "two", "three"};
  const char* csvs[] = {"n\n1\n", "s\nx\n", "n\n1\n"};
  for (int i = 0; i < 3; ++i) {
    refs[i].Name = names[i];
    refs[i].Table = table(csvs[i]);
    refs[i].Profile = profile::Build(refs[i].Table);
  }
  // The wildcard gives each dataset an observation unit; the measure role on two's string column
  // is what fails.
  const std::string contract = R"({"datasets":{"*":{"observation_unit":"row"},)"
                               R"("two":{"columns":{"s":{"role":"measure_snapshot"}}}}})";
  contractFacts facts;
  // An empty path with inline contract text; refs are changed in place as far as the loop gets.
  auto ok = applyContract("", contract, refs, facts);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(),
            "meta: dataset \"two\" column \"s\" has measure_snapshot semantics but the column type "
            "is string (a measure must be numeric) \u2014 fix the metadata file");
  // one was handled before the failure and keeps both its unit and its semantics.
  EXPECT_EQ(refs[0].ObservationUnit, "row");
  EXPECT_FALSE(refs[0].Semantics.empty());
  // two failed on its own columns and gets no semantics.
  EXPECT_TRUE(refs[1].Semantics.empty());
  // three comes after the failure and is never reached.
  EXPECT_EQ(refs[2].ObservationUnit, "");
}

// Text whose extraction gives two datasets: one with a quote, three rows of
// which two are anchored and one of those binds (its fragment holds another
// row's number), and one without a quote whose one row is anchored and
// binds.
struct groundingText {
  // The source document handed to the run as text input.
  std::string text;
  // The model's extraction reply for that document.
  std::string extraction;
};

// Rows of a: alpha anchored by its own clause, beta with no source, gamma anchored by a fragment
// that also holds 2.
groundingText latinGrounding() {
  return {"Alpha had 1, beta had 2 and gamma had 3. Delta had 4.",
          R"({"datasets":[)"
          R"({"name":"a","quotes":["Alpha had 1"],)"
          R"("columns":[{"name":"item","type":"string"},{"name":"n","type":"number"}],)"
          R"("rows":[{"values":["alpha",1],"source":"Alpha had 1"},{"values":["beta",2]},)"
          R"({"values":["gamma",3],"source":"beta had 2 and gamma had 3"}]},)"
          R"({"name":"b",)"
          R"("columns":[{"name":"item","type":"string"},{"name":"n","type":"number"}],)"
          R"("rows":[{"values":["delta",4],"source":"Delta had 4"}]}]})"};
}

// The same shape as latinGrounding, with Cyrillic values so the language can be told from the
// data.
groundingText cyrillicGrounding() {
  return {"Север дал 1, Юг дал 2 и Запад дал 3. Тверь дала 4.",
          R"({"datasets":[)"
          R"({"name":"a","quotes":["Север дал 1"],)"
          R"("columns":[{"name":"item","type":"string"},{"name":"n","type":"number"}],)"
          R"("rows":[{"values":["Север",1],"source":"Север дал 1"},{"values":["Юг",2]},)"
          R"({"values":["Запад",3],"source":"Юг дал 2 и Запад дал 3"}]},)"
          R"({"name":"b",)"
          R"("columns":[{"name":"item","type":"string"},{"name":"n","type":"number"}],)"
          R"("rows":[{"values":["Тверь",4],"source":"Тверь дала 4"}]}]})"};
}

// The visualization track of dataset a.
void itemsOK(fakellm::Server& s) {
  // The page charts dataset a only, taking the largest n per item into max_n.
  on(s, t::kVizBriefSentence,
     {Reply::Chat(R"({"domain":"counts by item \u2014 signs: item names and a count",)"
                  R"("fields":[{"field":"item","role":"category"},{"field":"n","role":"number"}],)"
                  R"("angles":[{"angle":"groups","plan":"bar of n by item"}]})")});
  on(s, t::kPageSentence,
     {Reply::Chat(
         R"({"title":"Items","overview":"Counts by item.",)"
         R"("sections":[{"heading":"N by item","text":"N by item.","dataset":"a",)"
         R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"item","type":"nominal"},)"
         R"("y":{"field":"max_n","type":"quantitative"}}},)"
         R"("transform":{"groupBy":["item"],"aggs":[{"column":"n","op":"max"}]}}}]})")});
}

TEST(Run, GroundingNoteLanguage) {
  // With latinGrounding's counts: 1 of 2 datasets has quotes, 3 rows have sources (two in a, one
  // in b), and 2 of them bind (alpha and delta).
  const std::string en =
      "Extraction grounding: every number of every dataset is present in the source document; 1 "
      "of 2 datasets carry verified quotes; row binding confirmed for 2 of 3 anchored rows. "
      "Presence and binding checks do not prove full coverage of the document.";
  const std::string ru =
      "Заземление извлечения: каждое число каждого датасета присутствует в исходном документе; у "
      "1 из 2 датасетов есть проверенные цитаты; привязка строк подтверждена у 2 из 3 строк с "
      "якорями. Проверки присутствия и привязки не доказывают полноту охвата документа.";
  struct Case {
    const char* name;
    groundingText input;
    std::string lang;
    std::string want;
    // The page's own language, which can differ from the note's: "de" gives a German page with an
    // English note.
    std::string pageLang;  // of the page's html element
  };
  // The note is in the language the page is drawn in; Russian data selects
  // it when no language is set.
  const Case cases[] = {
      {"no language", latinGrounding(), "", en, "en"},
      {"ru", latinGrounding(), "ru", ru, "ru"},
      {"RU", latinGrounding(), "RU", ru, "ru"},
      {"ru-RU", latinGrounding(), "ru-RU", ru, "ru"},
      {"Russian", latinGrounding(), "Russian", ru, "ru"},
      {"de", latinGrounding(), "de", en, "de"},
      {"Russian data", cyrillicGrounding(), "", ru, "ru"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelRun m;
    on(m.llm, t::kExtractSentence, {Reply::Chat(c.input.extraction)});
    itemsOK(m.llm);
    Request req = m.request(/*text=*/true);
    req.Data = c.input.text;
    req.Lang = c.lang;
    auto res = m.run(std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    // Exactly one note, in the chosen language.
    EXPECT_EQ(m.notes, std::vector<std::string>{c.want});
    EXPECT_EQ(res->ReportPath, m.dir / (kStem + ".html"));
    // The html element carries the page language.
    EXPECT_NE(res->HTML.find("<html lang=\"" + c.pageLang + "\""), std::string::npos);
  }
}

// Whether the run has a deadline shows in the debug line of a phase whose
// per-call budget may not fit in what is left, and in a deadline already
// passed when the first phase starts.
TEST(Run, TheRunDeadline) {
  struct Case {
    const char* name;
    base::Duration budget;
    bool noLLM;
    std::string origin;
    // Expected only when a budget is set, the model is used and time is left that is under the
    // per-call timeout.
    bool mayNotFit;  // the debug line
    std::string warning;
  };
  // The debug line, matched without its leading amount of time left.
  const std::string mayNotFit =
      "left, phase \"viz-brief\" may not fit its per-call budget 10m0s \u2014 attempting anyway";
  const Case cases[] = {
      {"none", base::Duration(0), false, "llm", false, ""},
      {"five minutes without the model", std::chrono::minutes(5), true, "heuristics (--no-llm)",
       false, ""},
      {"five minutes", std::chrono::minutes(5), false, "llm", true, ""},
      {"a nanosecond", base::Duration(1), false, "llm \u2192 heuristics (fallback)", false,
       "phase viz-brief degraded: run budget exhausted: deadline already passed before phase "
       "\"viz-brief\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelRun m;
    salesOK(m.llm);
    // A per-call budget that five minutes cannot fit.
    m.settings.Timeout = std::chrono::minutes(10);
    Request req = m.request();
    req.TotalBudget = c.budget;
    req.NoLLM = c.noLLM;
    auto res = m.run(std::move(req), base::Context::Background(), /*debug=*/true);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Origin, c.origin);
    // Counted, so the line must appear exactly once or not at all.
    EXPECT_EQ(m.sink.messagesWith(mayNotFit).size(), c.mayNotFit ? 1u : 0u);
    if (c.warning.empty()) {
      EXPECT_TRUE(res->Outcome.Warnings.empty()) << res->Outcome.Warnings[0];
    } else {
      ASSERT_FALSE(res->Outcome.Warnings.empty());
      EXPECT_EQ(res->Outcome.Warnings[0], c.warning);
    }
  }
}

// One resolution of the model settings serves every phase of a run.
TEST(Run, SettingsAreResolvedOnce) {
  // Both a text run and a question on a table count how often settings are resolved, which must be
  // once.
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "table");
    modelRun m;
    if (text) {
      on(m.llm, t::kExtractSentence, {Reply::Chat(t::kExtractReply)});
      on(m.llm, t::kVizBriefSentence, {Reply::Chat(t::kTextVizBriefReply)});
      on(m.llm, t::kPageSentence, {Reply::Chat(t::kTextPageReply)});
    } else {
      // The question path asks first; its plan is lost, and the regular
      // report asks again.
      on(m.llm, t::kBriefPlanSentence, {Reply::Chat(t::kNotJSON)});
      salesOK(m.llm);
    }
    int calls = 0;
    Seams seams = m.seams();
    // Counts each resolution and hands back the modelRun settings every time.
    seams.Settings = [&]() -> base::Expected<llm::Resolved> {
      ++calls;
      return m.settings;
    };
    Request req = m.request(text);
    if (!text) req.Prompt = "Which region sells most?";
    auto res = Runner{&m.sink, false, &seams}.Run(base::Context::Background(), std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Origin, "llm");
    EXPECT_EQ(calls, 1);
    // Requests seen by the fake: three for the text run and four for the table run, the question
    // path's included.
    EXPECT_EQ(m.llm.RequestCount(), text ? 3u : 4u);
  }
}

// A brief plan written by hand yields the brief page with no model call and no sink.
TEST(Run, AnAuthoredBriefPlanGetsTheBriefPage) {
  TempDir dir;
  Request req = csvRequest(dir);
  req.Data = "users,team\n100,a\n200,b\n400,a\n";
  // One computation ranking teams by users, descending, keeping one row; the answer and a table
  // block refer to it by id.
  auto brief = plan::ParseBrief(
      R"({"brief_version":1,"lang":"en","question":"Which team is largest?","computations":)"
      R"([{"id":"top","op":"rank_table","columns":["team","users"],"sort":"desc","limit":1}],)"
      R"("answer":{"label":"largest team users","value":{"computation":"top","field":"rows[0].users"}},)"
      R"("blocks":[{"kind":"table","computation":"top","title":"Largest team"}]})");
  ASSERT_TRUE(brief) << brief.error().Message();
  req.Brief = *brief;
  auto r = runOffline(std::move(req));
  ASSERT_TRUE(r->res) << r->res.error().Message();
  // The origin states that the model was never called.
  EXPECT_EQ(r->res->Origin, "agent brief plan (0 LLM calls)");
  EXPECT_EQ(r->res->Track, "brief");
  EXPECT_EQ(readFile(r->res->ReportPath), r->res->HTML);
  // The block title and the answer label both reach the page.
  EXPECT_NE(r->res->HTML.find("Largest team"), std::string::npos);
  EXPECT_NE(r->res->HTML.find("largest team users"), std::string::npos);
  // The brief page, not the table track's: the artifact holds the plan and
  // no page.
  const runart::Artifact a = loadArtifact(r->res->ArtifactPath);
  EXPECT_EQ(a.Track, "brief");
  // The artifact records the plan and, for a brief page, no model page.
  EXPECT_TRUE(a.Brief);
  EXPECT_FALSE(a.Page);
}

// A question whose model settings do not resolve at first (a key command
// that failed once): the question path steps aside with its message, and
// the regular report is composed.
TEST(Run, AQuestionWithoutModelSettingsGetsTheRegularReport) {
  // Settings fail only on the first resolution, which the question path makes; later phases get
  // them.
  modelRun m;
  salesOK(m.llm);
  int calls = 0;
  Seams seams = m.seams();
  seams.Settings = [&]() -> base::Expected<llm::Resolved> {
    // The post-increment makes only the first call fail.
    if (calls++ == 0) return base::Unexpected(kNoKey);
    return m.settings;
  };
  Request req = m.request();
  req.Prompt = "  Which value is the largest?  ";
  auto res = Runner{&m.sink, false, &seams}.Run(base::Context::Background(), std::move(req));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Track, "visualization");
  EXPECT_TRUE(exists(res->ReportPath));
  // The skip is announced once with the settings error and a note that the regular report follows.
  EXPECT_EQ(m.sink.messagesWith("brief plan phase"),
            std::vector<std::string>{"orvinta: brief plan phase skipped: " + kNoKey +
                                     " (composing the regular report)\n"});
  // The question path sends nothing to the model once its settings failed.
  EXPECT_TRUE(m.requestsWith(t::kBriefPlanSentence).empty());
  // No brief-plan phase is recorded in the outcome.
  for (const Phase& p : res->Outcome.Phases) EXPECT_NE(p.Name, "brief-plan");
}

}  // namespace
}  // namespace orvinta::report
