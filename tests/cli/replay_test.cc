// replay through the real program: pages rendered again from the artifacts
// of real runs, byte for byte, and every way an artifact is refused with
// nothing written.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cli/cli.h"
#include "helpers.h"
#include "plan/plan.h"
#include "runart/runart.h"
#include "support/fake_llm.h"

namespace orvinta::cli {
namespace {

using fakellm::Reply;
using testing::ProcessResult;
using testing::Sandbox;

// The largest artifact replay reads: 32 bytes for each byte of the largest
// input.
constexpr size_t kLimit = size_t{16} << 30;

// Fixed sentences of the model phases' messages, and valid replies for the
// sales table and the sales sentence.
constexpr std::string_view kVizBriefSentence = "You are the visualization analyst of Orvinta.";
constexpr std::string_view kPageSentence =
    "a tool that turns tabular data into a self-contained HTML report with Vega-Lite charts";
constexpr std::string_view kAnalysisBriefFirst =
    "Identify the dataset and answer with the JSON brief object only.";
constexpr std::string_view kAnalysisPlanFirst =
    "Pose the questions worth computing and answer with the JSON plan object only.";
constexpr std::string_view kFindingsSentence =
    "You are an autonomous data analyst doing exploratory analysis and synthesis.";
constexpr std::string_view kExtractSentence = "You are the data extractor of Orvinta.";
constexpr std::string_view kBriefPlanSentence = "You are the planning phase of Orvinta";

constexpr std::string_view kSalesCSV = "region,sales\nNorth,10\nSouth,20\nEast,5\nWest,7\n";
constexpr std::string_view kSalesText = "Revenue was 120 in May and 150 in June.";
constexpr std::string_view kVizBriefReply =
    R"({"domain":"regional sales \u2014 signs: region names and a sales measure",)"
    R"("fields":[{"field":"region","role":"category"},{"field":"sales","role":"number"}],)"
    R"("angles":[{"angle":"groups","plan":"bar of the sales by region"}]})";
constexpr std::string_view kPageReply =
    R"({"title":"Sales by region","overview":"Regional sales by its signs.",)"
    R"("sections":[{"heading":"Sales by region","text":"Sum of sales by region.","dataset":"table",)"
    R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},)"
    R"("y":{"field":"sum_sales","type":"quantitative"}}},)"
    R"("transform":{"groupBy":["region"],"aggs":[{"column":"sales","op":"sum"}]}}}]})";
constexpr std::string_view kAnalysisBriefReply =
    R"({"domain":{"guess":"regional sales","evidence":["region names","a sales measure"]},)"
    R"("source":"a manual export","process":"the sales of one region",)"
    R"("questions":{"basic":["Which region sells most?"],"domain":["Are sales concentrated?"],)"
    R"("turning":["Does one region dominate?"]}})";
constexpr std::string_view kAnalysisPlanReply =
    R"({"analyses":[{"id":"a1","dataset":"table","op":"group_stat","columns":["region","sales"],)"
    R"("question":"Sales by region","agg":"sum"}]})";
constexpr std::string_view kFindingsReply =
    R"({"observations":[{"lens":"composition","fact":"South has the largest sales","evidence":"a1"}],)"
    R"("conclusion":{"kind":"insufficient","text":"Four regions are too few to conclude anything."}})";
// The analysis page with one fact backed by the registry's result a1.
constexpr std::string_view kDeepPageReply =
    R"({"title":"Sales by region","overview":"Regional sales by its signs.",)"
    R"("sections":[{"heading":"Sales by region","text":"Sum of sales by region.","dataset":"table",)"
    R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},)"
    R"("y":{"field":"sum_sales","type":"quantitative"}}},)"
    R"("transform":{"groupBy":["region"],"aggs":[{"column":"sales","op":"sum"}]}},)"
    R"("statements":[{"text":"South has the largest sales.","confidence":"fact","evidence":"a1",)"
    R"("claim":{"field":"n_valid","compare":"eq","value":4}}]}]})";
constexpr std::string_view kExtractReply =
    R"({"datasets":[{"name":"revenue","quotes":["Revenue was 120 in May and 150 in June."],)"
    R"("columns":[{"name":"month","type":"string"},{"name":"revenue","type":"number"}],)"
    R"("rows":[{"values":["May",120],"source":"120 in May"},)"
    R"({"values":["June",150],"source":"150 in June"}]}]})";
constexpr std::string_view kTextVizBriefReply =
    R"({"domain":"monthly revenue — signs: month names and a revenue measure",)"
    R"("fields":[{"field":"month","role":"category"},{"field":"revenue","role":"number"}],)"
    R"("angles":[{"angle":"time","plan":"bar of the revenue by month"}]})";
constexpr std::string_view kTextPageReply =
    R"({"title":"Revenue by month","overview":"Monthly revenue by its signs.",)"
    R"("sections":[{"heading":"Revenue by month","text":"Revenue by month.","dataset":"revenue",)"
    R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"month","type":"nominal"},)"
    R"("y":{"field":"sum_revenue","type":"quantitative"}}},)"
    R"("transform":{"groupBy":["month"],"aggs":[{"column":"revenue","op":"sum"}]}}}]})";
constexpr std::string_view kNotJSON = "Sorry, I cannot help with that.";

// A brief plan for the sales table: the top regions as a table, and a text.
constexpr std::string_view kSalesBrief =
    R"({"brief_version": 1, "question": "Which region sells most?",
        "computations": [{"id": "top", "op": "rank_table", "columns": ["region", "sales"],
                          "sort": "desc", "limit": 3}],
        "answer": {"label": "Best region's sales", "value": {"computation": "top",
                   "field": "rows[0].sales"}},
        "blocks": [{"kind": "table", "computation": "top", "title": "Top regions"},
                   {"kind": "text", "text": "Sales by region."}]})";

// A plan the model may answer for the sales question.
constexpr std::string_view kModelBriefReply =
    R"({"brief_version":1,"lang":"en","question":"Which region sells most?",)"
    R"("computations":[{"id":"top","op":"rank_table","columns":["region","sales"],)"
    R"("sort":"desc","limit":2}],)"
    R"("answer":{"label":"top region sales","value":{"computation":"top","field":"rows[0].sales"}},)"
    R"("blocks":[{"kind":"table","computation":"top","title":"Top regions"}]})";

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> modelEnv(const fakellm::Server& llm) {
  return {{"LLM_BASE_URL", llm.BaseURL()}, {"LLM_API_KEY", "test-key"}, {"LLM_MODEL", "acme"}};
}

// What a run of the program left: its page and its artifact.
struct runFiles {
  std::string page;
  std::string artifactPath;
  std::string artifact;
};

// Runs the program on input (a file in the working folder) with extra flags
// and a fixed page path named after stem.
runFiles runProgram(const Sandbox& box, const std::string& stem, const std::string& input,
                    std::vector<std::string> flags,
                    const std::map<std::string, std::string>& env = {}) {
  const std::string out = box.Work() + "/" + stem + ".html";
  for (const char* f : {"--no-open", "--out"}) flags.push_back(f);
  flags.push_back(out);
  flags.push_back(input);
  ProcessResult r = box.Run(flags, env);
  EXPECT_EQ(r.code, 0) << stem << ": " << r.err;
  EXPECT_EQ(r.out, out + "\n") << stem;
  runFiles f;
  f.page = testing::readFile(out);
  f.artifactPath = box.Work() + "/" + stem + ".run.json";
  f.artifact = testing::readFile(f.artifactPath);
  return f;
}

// replay of an artifact to a fixed page path; its result.
ProcessResult replay(const Sandbox& box, const std::string& artifactPath, const std::string& out,
                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"replay", "--no-open", "--out", out};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(artifactPath);
  return box.Run(args);
}

// The run's page and the replayed page are the same bytes; the artifact
// reads back and encodes again to the same bytes; replay writes no artifact.
void expectReplaysByteForByte(const Sandbox& box, const std::string& stem, const runFiles& f,
                              const std::vector<std::string>& titleFlags,
                              const std::string& track) {
  SCOPED_TRACE(stem);
  ASSERT_FALSE(f.page.empty());
  auto a = runart::Load(f.artifact);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Track, track);
  auto again = runart::Marshal(*a);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(*again == f.artifact) << "the artifact does not encode again to its bytes";

  const std::string out = box.Work() + "/" + stem + ".replay.html";
  ProcessResult r = replay(box, f.artifactPath, out, titleFlags);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, out + "\n");
  EXPECT_EQ(r.err, "");
  const std::string page = testing::readFile(out);
  EXPECT_EQ(page.size(), f.page.size());
  EXPECT_TRUE(page == f.page) << "the replayed page differs";
  EXPECT_FALSE(testing::exists(box.Work() + "/" + stem + ".replay.run.json"));
}

struct inputCase {
  std::string stem;
  std::string file;
  std::string content;
  std::vector<std::string> flags;
  std::string lang;  // stored in the artifact
};

// A date column "month" and an unlabeled measure whose name has n runes: the
// title of the primary, "Average of <name> by month", has n + 20.
std::string longMeasure(size_t n) {
  return "month," + std::string(n, 'q') + "\n2024-01-05,1.5\n2024-02-07,2.5\n2024-03-01,2.25\n";
}

TEST(Replay, RunsWithoutTheModelReplayByteForByte) {
  const std::vector<inputCase> cases = {
      {"csv",
       "sales.csv",
       "date,region,revenue\n2024-01-05,North,10\n2024-01-20,South,4\n2024-02-03,North,7\n"
       "2024-02-10,East,2\n2024-03-01,South,5\n",
       {"--title", "Sales & <returns>"},
       "en"},
      {"json",
       "prices.json",
       R"([{"item":"tea","price":0.10,"qty":1e3},{"item":"cake","price":2.5,"qty":20},)"
       R"({"item":"jam","price":1.25,"qty":300}])",
       {},
       "en"},
      {"yaml",
       "teams.yaml",
       "- team: Red\n  score: 3\n  won: true\n- team: Blue\n  score: 7\n  won: false\n"
       "- team: Green\n  score: 5\n  won: true\n",
       {},
       "en"},
      {"markdown",
       "notes.md",
       "# Stock\n\n| fruit | kg |\n|---|---|\n| apple | 12.5 |\n| pear | 3 |\n| plum | 8 |\n",
       {},
       "en"},
      {"russian",
       "продажи.csv",
       "город,продажи,месяц\nМосква,120,январь\nКазань,80,январь\nМосква,95,февраль\n"
       "Казань,70,февраль\n",
       {},
       "ru"},
      // Column names that page validation would refuse in a title or a
      // heading, and names that the aggregates' output names bear.
      {"name-180", "long.csv", longMeasure(180), {}, "en"},
      {"name-181", "long.csv", longMeasure(181), {}, "en"},
      {"name-300", "long.csv", longMeasure(300), {}, "en"},
      {"causal", "deaths.csv", "Cause of death,deaths\nflu,3\ncold,5\nflu,2\n", {}, "en"},
      {"count", "c.csv", "count\nred\ngreen\nred\n", {}, "en"},
      {"count-region", "c.csv", "count,region\nred,a\ngreen,b\nred,a\n", {}, "en"},
      {"sum_x", "s.csv", "sum_revenue,revenue\na,1\nb,2\na,3\n", {}, "en"},
      {"avg_x", "a.csv", "avg_x,x\na,1.5\nb,2.5\na,0.5\n", {}, "en"},
  };
  for (const inputCase& c : cases) {
    Sandbox box;
    const std::string input = box.File(c.file, c.content);
    std::vector<std::string> flags = c.flags;
    flags.push_back("--no-llm");
    runFiles f = runProgram(box, c.stem, input, flags);
    std::vector<std::string> title;
    if (c.flags.size() == 2) title = c.flags;
    expectReplaysByteForByte(box, c.stem, f, title, "visualization");
    auto a = runart::Load(f.artifact);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Lang, c.lang) << c.stem;
  }
}

TEST(Replay, ModelRunsReplayByteForByte) {
  struct modelCase {
    std::string stem;
    bool text = false;
    std::vector<std::string> flags;
    std::function<void(fakellm::Server&)> script;
    std::string track;
    std::string origin;
    std::string csv = std::string(kSalesCSV);
  };
  auto on = [](fakellm::Server& s, std::string_view match, std::vector<Reply> replies) {
    s.On(std::string(match), std::move(replies));
  };
  const std::vector<modelCase> cases = {
      {"visualization",
       false,
       {},
       [&](fakellm::Server& s) {
         on(s, kVizBriefSentence, {Reply::Chat(kVizBriefReply)});
         on(s, kPageSentence, {Reply::Chat(kPageReply)});
       },
       "visualization",
       "llm"},
      {"fallback",
       false,
       {},
       [&](fakellm::Server& s) {
         on(s, kVizBriefSentence, {Reply::Chat(kVizBriefReply)});
         on(s, kPageSentence, {Reply::Chat(kNotJSON)});
       },
       "visualization",
       "llm \u2192 heuristics (fallback)"},
      // The heuristic page of a table whose text column bears the name of
      // the row count's output.
      {"count-fallback",
       false,
       {},
       [&](fakellm::Server& s) {
         on(s, kVizBriefSentence, {Reply::Chat(kNotJSON)});
         on(s, kPageSentence, {Reply::Chat(kNotJSON)});
       },
       "visualization",
       "llm \u2192 heuristics (fallback)",
       "count,region\nred,a\ngreen,b\nred,a\n"},
      {"long-name-fallback",
       false,
       {},
       [&](fakellm::Server& s) {
         on(s, kVizBriefSentence, {Reply::Chat(kNotJSON)});
         on(s, kPageSentence, {Reply::Chat(kNotJSON)});
       },
       "visualization",
       "llm \u2192 heuristics (fallback)",
       longMeasure(181)},
      {"analysis",
       false,
       {"--deep"},
       [&](fakellm::Server& s) {
         on(s, kAnalysisBriefFirst, {Reply::Chat(kAnalysisBriefReply)});
         on(s, kAnalysisPlanFirst, {Reply::Chat(kAnalysisPlanReply)});
         on(s, kFindingsSentence, {Reply::Chat(kFindingsReply)});
         on(s, kPageSentence, {Reply::Chat(kDeepPageReply)});
       },
       "analysis",
       ""},
      {"text",
       true,
       {},
       [&](fakellm::Server& s) {
         on(s, kExtractSentence, {Reply::Chat(kExtractReply)});
         on(s, kVizBriefSentence, {Reply::Chat(kTextVizBriefReply)});
         on(s, kPageSentence, {Reply::Chat(kTextPageReply)});
       },
       "visualization",
       ""},
  };
  for (const modelCase& c : cases) {
    SCOPED_TRACE(c.stem);
    fakellm::Server llm;
    c.script(llm);
    Sandbox box;
    const std::string input =
        c.text ? box.File("sales.txt", std::string(kSalesText)) : box.File("sales.csv", c.csv);
    runFiles f = runProgram(box, c.stem, input, c.flags, modelEnv(llm));
    const size_t calls = llm.RequestCount();
    EXPECT_GT(calls, 0u);
    expectReplaysByteForByte(box, c.stem, f, {}, c.track);
    EXPECT_EQ(llm.RequestCount(), calls) << "replay called the model";
    auto a = runart::Load(f.artifact);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->RunMeta);
    if (!c.origin.empty()) {
      EXPECT_EQ(a->RunMeta->Origin, c.origin);
    }
    EXPECT_EQ(a->Model, "acme");
    if (c.track == "analysis") {
      ASSERT_TRUE(a->Registry);
      EXPECT_EQ(a->Registry->size(), 1u);
      EXPECT_EQ(a->Page->Sections[0].Statements.size(), 1u);
    }
    if (c.text) {
      EXPECT_FALSE(a->Provenance.empty());
    }
  }
}

// The writer leaves an empty registry out of an analysis artifact; replay
// reads the missing registry as the empty one the run validated against, so
// a fact that no result backs is refused, as the run refused it.
TEST(Replay, AnAnalysisArtifactWithoutRegistryBacksNoFact) {
  fakellm::Server llm;
  llm.On(std::string(kAnalysisBriefFirst), {Reply::Chat(kAnalysisBriefReply)});
  llm.On(std::string(kAnalysisPlanFirst), {Reply::Chat(kAnalysisPlanReply)});
  llm.On(std::string(kFindingsSentence), {Reply::Chat(kFindingsReply)});
  llm.On(std::string(kPageSentence), {Reply::Chat(kDeepPageReply)});
  Sandbox box;
  const std::string csv = box.File("sales.csv", std::string(kSalesCSV));
  runFiles f = runProgram(box, "deep", csv, {"--deep"}, modelEnv(llm));
  auto a = runart::Load(f.artifact);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(a->Registry);
  ProcessResult r = replay(box, f.artifactPath, box.Work() + "/backed.html");
  ASSERT_EQ(r.code, 0) << "the fact is backed by a1: " << r.err;

  // The registry emptied as the writer writes an empty one: left out.
  a->Registry = std::vector<results::Result>{};
  a->RegistrySHA256.clear();
  auto edited = runart::Marshal(*a);
  ASSERT_TRUE(edited);
  ASSERT_EQ(edited->find("\"registry\""), std::string::npos);
  const std::string path = box.File("edited.run.json", *edited);
  const std::string kept = box.File("kept.html", "old page\n");
  const std::vector<std::string> before = listing(box.Work());
  r = replay(box, path, kept);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with(
      "orvinta: artifact page failed validation (edited or corrupted artifact?): "))
      << r.err;
  EXPECT_NE(r.err.find("the registry is empty"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::readFile(kept), "old page\n");
  EXPECT_EQ(listing(box.Work()), before);
}

// A brief artifact made from its parts: the sales table and the plan.
runart::Artifact briefArtifact(const runart::Artifact& tableRun, const plan::Brief& brief) {
  runart::Artifact a;
  a.CreatedAt = "2026-01-02T03:04:05Z";
  a.Tool = "Orvinta";
  a.Track = "brief";
  a.Input = tableRun.Input;
  a.Datasets = {runart::DatasetRecord{"table", "", tableRun.Datasets[0].Table, {}, ""}};
  a.Brief = brief;
  a.Title = "Regions";
  return a;
}

// Brief pages of both origins: the agent's plan and the model's plan for a
// question.
TEST(Replay, BriefRunsReplayByteForByte) {
  {
    Sandbox box;
    const std::string csv = box.File("sales.csv", std::string(kSalesCSV));
    const std::string planFile = box.File("plan.json", std::string(kSalesBrief));
    runFiles f = runProgram(box, "agent", csv, {"--plan", planFile, "--title", "Regions"});
    expectReplaysByteForByte(box, "agent", f, {"--title", "Regions"}, "brief");
    auto a = runart::Load(f.artifact);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_FALSE(a->Page);
    EXPECT_FALSE(a->PromptVersions);
    EXPECT_EQ(a->Model, "");
  }
  {
    fakellm::Server llm;
    llm.On(std::string(kBriefPlanSentence), {Reply::Chat(kModelBriefReply)});
    Sandbox box;
    const std::string csv = box.File("sales.csv", std::string(kSalesCSV));
    runFiles f =
        runProgram(box, "question", csv, {"--prompt", "Which region sells most?"}, modelEnv(llm));
    const size_t calls = llm.RequestCount();
    EXPECT_EQ(calls, 1u);
    expectReplaysByteForByte(box, "question", f, {}, "brief");
    EXPECT_EQ(llm.RequestCount(), calls) << "replay called the model";
    auto a = runart::Load(f.artifact);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Model, "acme");
    ASSERT_TRUE(a->RunMeta);
    EXPECT_EQ(a->RunMeta->Origin, "llm brief plan (1 LLM call)");
    EXPECT_EQ(a->PromptVersions, (std::map<std::string, std::string>{{"brief-plan", "v1.1"}}));
  }
}

TEST(Replay, ABriefArtifact) {
  Sandbox box;
  const std::string csv = box.File("sales.csv", std::string(kSalesCSV));
  runFiles f = runProgram(box, "table", csv, {"--no-llm"});
  auto tableRun = runart::Load(f.artifact);
  ASSERT_TRUE(tableRun) << tableRun.error().Message();
  auto brief = plan::ParseBrief(kSalesBrief);
  ASSERT_TRUE(brief) << brief.error().Message();
  auto text = runart::Marshal(briefArtifact(*tableRun, *brief));
  ASSERT_TRUE(text);
  const std::string path = box.File("brief.run.json", *text);

  // Without run meta the origin is the agent's; the stored title, or
  // --title over it.
  ProcessResult r = replay(box, path, box.Work() + "/b1.html");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string page = testing::readFile(box.Work() + "/b1.html");
  EXPECT_NE(page.find("agent brief plan (0 LLM calls)"), std::string::npos);
  EXPECT_NE(page.find("<title>Regions</title>"), std::string::npos);
  r = replay(box, path, box.Work() + "/b2.html", {"--title", "Best & worst"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(testing::readFile(box.Work() + "/b2.html").find("<title>Best &amp; worst</title>"),
            std::string::npos);

  // An automatic name begins with the input's stem and the kind.
  r = box.Run({"replay", "--no-open", "--out-dir", box.Work() + "/auto", path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(box.Work() + "/auto/sales-replay-brief-")) << r.out;
  EXPECT_TRUE(r.out.ends_with(".html\n")) << r.out;
}

TEST(Replay, AnAutomaticNameAndTheBrowser) {
  Sandbox box;
  const std::string csv = box.Work() + "/in.csv";
  testing::writeFile(csv, std::string(kSalesCSV));
  // An artifact of standard input is named "orvinta".
  ProcessResult r = box.Run({"--no-llm", "--no-open", "--out", "std.html", "-"}, {}, csv);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string artifact = box.Work() + "/std.run.json";

  r = box.Run({"replay", "--out-dir", "~/again", artifact});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(box.Home() + "/again/orvinta-replay-")) << r.out;
  const std::string path = r.out.substr(0, r.out.size() - 1);
  EXPECT_TRUE(testing::exists(path));
  EXPECT_EQ(box.OpenCalls(), std::vector<std::string>{"[" + path + "]"});

  // The file's "open": false keeps the browser closed; --no-open always.
  box.Config(R"({"open": false})");
  r = box.Run({"replay", "--out", "x.html", artifact});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "x.html\n");
  EXPECT_EQ(box.OpenCalls().size(), 1u);

  // A failing launcher changes nothing.
  r = box.Run({"replay", "--out", "y.html", artifact}, {{"ORVINTA_TEST_OPEN_EXIT", "3"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");

  // A bad configuration file or budget fails before the artifact is read.
  box.Config("{broken");
  r = box.Run({"replay", "--no-open", artifact});
  EXPECT_EQ(r.code, 3) << r.err;
  box.Config("{}");
  r = box.Run({"replay", "--no-open", artifact}, {{"LLM_TOTAL_BUDGET", "soon"}});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_TRUE(r.err.starts_with("orvinta: llm: LLM_TOTAL_BUDGET: ")) << r.err;
}

// A file of exactly size bytes that takes no room on disk.
bool sparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

// readBounded at a small limit: files by their status, streams by what
// they deliver.
TEST(Replay, ReadBounded) {
  testing::TempDir dir;
  const std::string ten(10, 'a');
  testing::writeFile(dir / "ten", ten);
  testing::writeFile(dir / "eleven", ten + "b");
  testing::writeFile(dir / "empty", "");
  struct Case {
    std::string name;
    std::string path;
    std::string fifoContent;  // a FIFO at path, fed with this, when set
    bool fifo = false;
    std::string want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", dir / "ten", "", false, ten, ""},
      {"one byte over", dir / "eleven", "", false, "", "file exceeds the 10-byte limit"},
      {"empty", dir / "empty", "", false, "", ""},
      {"a stream of the limit", dir / "fifo10", ten, true, ten, ""},
      {"a stream one byte over", dir / "fifo11", ten + "b", true, "",
       "file exceeds the 10-byte limit"},
      {"a folder", dir.path(), "", false, "", dir.path() + " is a directory"},
      {"missing", dir / "none", "", false, "",
       "open " + (dir / "none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread feeder;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
      feeder = std::thread([&c] {
        int fd = ::open(c.path.c_str(), O_WRONLY);
        if (fd < 0) return;
        (void)!::write(fd, c.fifoContent.data(), c.fifoContent.size());
        ::close(fd);
      });
    }
    auto got = readBounded(c.path, 10);
    if (feeder.joinable()) feeder.join();
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(**got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }

  // A file large enough to be mapped is bounded the same way.
  std::string large(base::kMapMinBytes + 4097, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  testing::writeFile(dir / "large", large);
  auto got = readBounded(dir / "large", large.size());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(**got == large);
  got = readBounded(dir / "large", large.size() - 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "file exceeds the " + std::to_string(large.size() - 1) + "-byte limit");
}

// What a run writes, replay reads: an artifact large enough to be mapped and
// let go of in several steps as it is decoded is replayed byte for byte at a
// limit of exactly its size, and refused one byte below, through the limit
// of the command's record.
TEST(Replay, AnArtifactAtTheLimitIsReplayedFromItsMapping) {
  Sandbox box;
  std::string csv = "region,sales\n";
  for (size_t i = 0; i < 800000; ++i) {
    csv += static_cast<char>('A' + i % 5);
    csv += ',';
    csv += static_cast<char>('0' + i * 7 % 10);
    csv += '\n';
  }
  runFiles f = runProgram(box, "large", box.File("large.csv", csv), {"--no-llm"});
  ASSERT_GT(f.artifact.size(), 2 * base::PassedPages::kStep + base::kMapMinBytes)
      << "it takes more than two steps";

  testing::EnvGuard env;
  env.Set("HOME", box.Home());
  env.Set("XDG_CONFIG_HOME", box.ConfigDir());
  const std::string out = box.Work() + "/replayed.html";
  for (size_t limit : {f.artifact.size(), f.artifact.size() - 1}) {
    SCOPED_TRACE(limit);
    ::unlink(out.c_str());
    options o = newOptions();
    StringWriter stdOut, stdErr;
    o.stdOut = &stdOut;
    o.stdErr = &stdErr;
    o.artifactLimit = limit;
    auto root = newRootCommand(o);
    auto done = executeRoot(o, *root, {"replay", "--no-open", "--out", out, f.artifactPath});
    o.prog.reset();
    if (limit == f.artifact.size()) {
      ASSERT_TRUE(done) << done.error().Message();
      EXPECT_EQ(stdOut.Text(), out + "\n");
      EXPECT_TRUE(testing::readFile(out) == f.page) << "the replayed page differs";
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(exitCodeOf(done.error()), 2);
      EXPECT_EQ(stdErr.Text(), "orvinta: read artifact: file exceeds the " + std::to_string(limit) +
                                   "-byte limit\n");
      EXPECT_FALSE(testing::exists(out));
    }
  }
}

TEST(Replay, RefusedArtifactsWriteNothing) {
  Sandbox box;
  const std::string csv = box.File("sales.csv", std::string(kSalesCSV));
  runFiles f = runProgram(box, "base", csv, {"--no-llm"});
  auto base = runart::Load(f.artifact);
  ASSERT_TRUE(base) << base.error().Message();

  auto edited = [&](const std::function<void(runart::Artifact&)>& edit) {
    runart::Artifact a = *base;
    edit(a);
    auto text = runart::Marshal(a);
    EXPECT_TRUE(text);
    return text.value_or("");
  };
  std::string unknownKey = f.artifact;
  unknownKey.insert(1, "\n  \"bogus\": 1,");
  std::string version2 = f.artifact;
  const std::string v1 = "\"format_version\": 1";
  ASSERT_EQ(version2.find(v1), 4u);
  version2.replace(4, v1.size(), "\"format_version\": 2");
  const std::string missingColumn = edited([](runart::Artifact& a) {
    a.Page->Sections[0].Chart->Transform.Aggs.at(0).Column = "nosuch";
  });
  auto brief = plan::ParseBrief(kSalesBrief);
  ASSERT_TRUE(brief);
  brief->Computations[0].Columns[1] = "revenue";  // a column the table lacks
  brief->Answer->Value.Field = "rows[0].revenue";
  auto unbound = runart::Marshal(briefArtifact(*base, *brief));
  ASSERT_TRUE(unbound);

  const std::string dir = box.Work() + "/folder";
  ::mkdir(dir.c_str(), 0755);
  const std::string exact = box.Work() + "/exact.run.json";
  const std::string over = box.Work() + "/over.run.json";
  ASSERT_TRUE(sparseFile(exact, static_cast<off_t>(kLimit)));
  ASSERT_TRUE(sparseFile(over, static_cast<off_t>(kLimit) + 1));

  struct refusal {
    std::string name;
    std::string path;     // the artifact; written first from content when set
    std::string content;  // empty: the file at path as it is
    int code;
    std::string err;  // exact, or the start with prefix
    bool prefix = false;
  };
  const std::vector<refusal> cases = {
      {"truncated JSON", "cut.run.json", f.artifact.substr(0, f.artifact.size() / 2), 2,
       "orvinta: runart: invalid JSON: ", true},
      {"unknown key", "key.run.json", unknownKey, 2,
       "orvinta: runart: invalid JSON: json: unknown field \"bogus\"", true},
      {"version 2", "v2.run.json", version2, 2,
       "orvinta: runart: unsupported format version 2 (this binary writes and reads 1)\n"},
      {"a chart naming a missing column", "column.run.json", missingColumn, 2,
       "orvinta: artifact page failed validation (edited or corrupted artifact?): ", true},
      {"a brief that no longer binds", "unbound.run.json", *unbound, 2,
       "orvinta: brief plan does not bind to the artifact data: ", true},
      {"a folder", dir, "", 2, "orvinta: read artifact: " + dir + " is a directory\n"},
      {"a missing file", box.Work() + "/none.run.json", "", 2,
       "orvinta: read artifact: open " + box.Work() +
           "/none.run.json: no such file or directory\n"},
      {"exactly the limit", exact, "", 2, "orvinta: runart: invalid JSON: ", true},
      {"one byte over the limit", over, "", 2,
       "orvinta: read artifact: file exceeds the 17179869184-byte limit\n"},
  };
  const std::string kept = box.File("kept.html", "old page\n");
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.content.empty() ? c.path : box.File(c.path, c.content);
    const std::vector<std::string> before = listing(box.Work());
    ProcessResult r = replay(box, path, kept);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.prefix) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(testing::readFile(kept), "old page\n");
    EXPECT_EQ(listing(box.Work()), before);
    EXPECT_TRUE(box.OpenCalls().empty());
  }

  // Without --out no folder is made either.
  ProcessResult r = box.Run({"replay", "--out-dir", box.Work() + "/D", over});
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(testing::exists(box.Work() + "/D"));

  // The argument count.
  r = box.Run({"replay"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvinta: accepts 1 arg(s), received 0\n");
  r = box.Run({"replay", "a", "b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvinta: accepts 1 arg(s), received 2\n");
}

TEST(Replay, APageThatCannotBeWritten) {
  Sandbox box;
  const std::string csv = box.File("sales.csv", std::string(kSalesCSV));
  runFiles f = runProgram(box, "base", csv, {"--no-llm"});
  const std::string blocker = box.File("blocker", "x");
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  const Case cases[] = {
      {{"--out", box.Work() + "/no/such/page.html"},
       "orvinta: write " + box.Work() + "/no/such/page.html: "},
      {{"--out-dir", blocker + "/reports"}, "orvinta: create " + blocker + "/reports: mkdir "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"replay", "--no-open"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(f.artifactPath);
    ProcessResult r = box.Run(args);
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
}  // namespace orvinta::cli
