// Fixed runs of the program held to a committed list of SHA-256 digests of
// their pages and run artifacts: runs without the model, an authored brief
// plan, model runs on both tracks against the fake chat-completions service,
// and a replay of a stored artifact. What changes with the clock, the build
// or the fake service's port is masked before hashing: the artifact's
// creation time, the program's version and commit, the model's base URL and
// the durations of the model phases.
//
// When a change of the output is intended, write the list again with
//   ORVINTA_UPDATE_GOLDEN=1 ctest --test-dir build/sanitize -R cli_golden
// and commit tests/cli/testdata/golden.sha256 with the change.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "cli/cli.h"
#include "support/fake_llm.h"
#include "whole_runs.h"

namespace orvinta::cli {
namespace {

using fakellm::Reply;
using testing::Input;
using testing::Outputs;

constexpr std::string_view kUpdateVariable = "ORVINTA_UPDATE_GOLDEN";
const std::string kListPath = std::string(ORVINTA_TESTDATA) + "/golden.sha256";

// Fixed sentences of the model phases' system prompts.
constexpr std::string_view kVizBriefSentence = "You are the visualization analyst of Orvinta.";
constexpr std::string_view kPageSentence =
    "a tool that turns tabular data into a self-contained HTML report with Vega-Lite charts";
constexpr std::string_view kAnalysisBriefFirst =
    "Identify the dataset and answer with the JSON brief object only.";
constexpr std::string_view kAnalysisPlanFirst =
    "Pose the questions worth computing and answer with the JSON plan object only.";
constexpr std::string_view kFindingsSentence =
    "You are an autonomous data analyst doing exploratory analysis and synthesis.";

// Valid replies for samples/sales.csv (month, region, orders, revenue,
// returns).
constexpr std::string_view kVizBriefReply =
    R"({"domain":"monthly regional sales \u2014 signs: month dates, region names, orders and )"
    R"(revenue","fields":[{"field":"month","role":"date"},{"field":"region","role":"category"},)"
    R"({"field":"orders","role":"number"},{"field":"revenue","role":"number"},)"
    R"({"field":"returns","role":"number"}],"angles":[{"angle":"time","plan":"line of the )"
    R"(revenue by month"},{"angle":"groups","plan":"bar of the revenue by region"}]})";

// The sections of both model pages; the analysis page adds a fact on the
// first one, backed by the plan's result.
std::string salesPage(std::string_view firstSectionExtra) {
  return R"({"title":"Revenue by region","overview":"Monthly regional revenue.","sections":[)"
         R"({"heading":"Revenue by region","text":"Sum of revenue by region.","dataset":"table",)"
         R"("chart":{"spec":{"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},)"
         R"("y":{"field":"sum_revenue","type":"quantitative"}}},)"
         R"("transform":{"groupBy":["region"],"aggs":[{"column":"revenue","op":"sum"}]}})" +
         std::string(firstSectionExtra) +
         R"(},{"heading":"Revenue by month","text":"Sum of revenue by month.","dataset":"table",)"
         R"("chart":{"spec":{"mark":"line","encoding":{"x":{"field":"month","type":"temporal"},)"
         R"("y":{"field":"sum_revenue","type":"quantitative"}}},)"
         R"("transform":{"groupBy":["month"],"aggs":[{"column":"revenue","op":"sum"}]}}}]})";
}
constexpr std::string_view kAnalysisBriefReply =
    R"({"domain":{"guess":"monthly regional sales","evidence":["region names","a revenue )"
    R"(measure"]},"source":"a sales export","process":"orders and revenue of one region in one )"
    R"(month","questions":{"basic":["Which region earns most?"],"domain":["Are returns tied to )"
    R"(orders?"],"turning":["Does one region dominate?"]}})";
constexpr std::string_view kAnalysisPlanReply =
    R"({"analyses":[{"id":"a1","dataset":"table","op":"group_stat","columns":["region",)"
    R"("revenue"],"question":"Revenue by region","agg":"sum"}]})";
constexpr std::string_view kFindingsReply =
    R"({"observations":[{"lens":"composition","fact":"North has the largest revenue",)"
    R"("evidence":"a1"}],"conclusion":{"kind":"insufficient","text":"Four regions over a )"
    R"(year and a half are too few to conclude anything."}})";
constexpr std::string_view kFact =
    R"(,"statements":[{"text":"North has the largest revenue of the regions.",)"
    R"("confidence":"fact","evidence":"a1","claim":{"field":"n_valid","compare":"eq",)"
    R"("value":72}}])";

// An authored brief plan for samples/sales.csv with a computation of each
// kind.
constexpr std::string_view kSalesBrief = R"({"brief_version": 1, "lang": "en",
 "question": "Which region earns most, and how many orders stay within 3 returns?",
 "computations": [
   {"id": "top", "op": "rank_table", "columns": ["region", "revenue"], "sort": "desc", "limit": 3},
   {"id": "cap", "op": "threshold_step", "columns": ["orders", "returns"],
    "threshold": {"value": 3, "unit": "returns", "origin": "reader"}},
   {"id": "share", "op": "ratio_of_sums", "columns": ["returns", "orders"]}],
 "units": {"returns": "returns"},
 "answer": {"label": "Best month's revenue",
            "value": {"computation": "top", "field": "rows[0].revenue"}},
 "blocks": [{"kind": "table", "computation": "top", "title": "Top region months"},
            {"kind": "chart", "computation": "cap", "title": "Orders against returns"},
            {"kind": "text", "text": "Returns per order over all months."}]})";

// The texts that name the build: the version with its commit (the tool
// label of table pages), then the version alone (brief pages, the
// artifact's "version").
std::string maskBuild(std::string text) {
  testing::replaceAll(text, buildVersion(), "@VERSION@");
  testing::replaceAll(text, buildVersionNumber(), "@VERSION@");
  return text;
}

std::string maskPage(const std::string& page) { return maskBuild(page); }

// The artifact without its creation time, commit (a build without one
// leaves the key out), base URL (the fake service's port), phase durations
// and version.
std::string maskArtifact(std::string a) {
  EXPECT_TRUE(testing::maskTopLevel(a, "created_at", "@CREATED_AT@"));
  const std::string commit = "\n  \"commit\": \"";
  if (size_t at = a.find(commit); at != std::string::npos) {
    a.erase(at, a.find('\n', at + 1) - at);
  }
  testing::maskTopLevel(a, "base_url", "@BASE_URL@");
  testing::maskNumbers(a, "\"duration_ms\":", "0");
  return maskBuild(std::move(a));
}

// The masked texts still name nothing of the build.
void expectNoBuild(const std::string& name, const std::string& text) {
  if (!buildCommit().empty()) {
    EXPECT_EQ(text.find(buildCommit()), std::string::npos) << name << " names the commit";
  }
  EXPECT_EQ(text.find(buildVersionNumber()), std::string::npos) << name << " names the version";
}

struct goldenCase {
  std::string name;
  Input input;
  std::vector<std::string> flags = {"--no-llm"};
  // Phase marker and reply, tried in order; empty: no model.
  std::vector<std::pair<std::string_view, std::string>> replies = {};
  // Texts the artifact must hold and must not hold: the run took the
  // intended road (a reply passed its checks, the page is Russian).
  std::vector<std::string> has = {};
  std::vector<std::string> lacks = {};
};

// One case's runs: twice for model runs, which must agree.
struct started {
  const goldenCase* c;
  std::unique_ptr<fakellm::Server> llm;
  std::vector<std::unique_ptr<testing::Run>> runs;
};

started start(const goldenCase& c) {
  started s{&c, nullptr, {}};
  std::map<std::string, std::string> env;
  if (!c.replies.empty()) {
    s.llm = std::make_unique<fakellm::Server>();
    for (const auto& [marker, reply] : c.replies)
      s.llm->On(std::string(marker), {Reply::Chat(reply)});
    env = {{"LLM_BASE_URL", s.llm->BaseURL()}, {"LLM_API_KEY", "test-key"}, {"LLM_MODEL", "acme"}};
  }
  const int times = c.replies.empty() ? 1 : 2;
  for (int i = 0; i < times; ++i) {
    s.runs.push_back(std::make_unique<testing::Run>(c.input, c.flags, env));
  }
  return s;
}

using digestList = std::vector<std::pair<std::string, std::string>>;  // name, SHA-256

// Collects a case's runs and adds the digests of its page and artifact.
void collect(started& s, digestList& digests) {
  const goldenCase& c = *s.c;
  SCOPED_TRACE(c.name);
  std::vector<Outputs> outs;
  for (auto& r : s.runs) outs.push_back(r->Collect());
  const Outputs& o = outs[0];
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(o.page && o.artifact);
  EXPECT_TRUE(s.runs.front()->ReplayGivesPage());
  const std::string page = maskPage(*o.page);
  const std::string artifact = maskArtifact(*o.artifact);
  expectNoBuild(c.name + ".html", page);
  expectNoBuild(c.name + ".run.json", artifact);
  for (const std::string& h : c.has) EXPECT_NE(artifact.find(h), std::string::npos) << h;
  for (const std::string& l : c.lacks) EXPECT_EQ(artifact.find(l), std::string::npos) << l;
  for (size_t i = 1; i < outs.size(); ++i) {
    ASSERT_EQ(outs[i].code, 0) << outs[i].err;
    ASSERT_TRUE(outs[i].page && outs[i].artifact);
    const std::string again = maskPage(*outs[i].page);
    const std::string againArtifact = maskArtifact(*outs[i].artifact);
    EXPECT_TRUE(again == page) << "the page of a second run differs: "
                               << testing::firstDifference(page, again);
    EXPECT_TRUE(againArtifact == artifact) << "the artifact of a second run differs: "
                                           << testing::firstDifference(artifact, againArtifact);
  }
  digests.emplace_back(c.name + ".html", base::Sha256Hex(page));
  digests.emplace_back(c.name + ".run.json", base::Sha256Hex(artifact));
}

std::string listText(const digestList& digests) {
  std::string out =
      "# SHA-256 of the masked pages and run artifacts of the cli_golden test's runs.\n"
      "# Written by that test with " +
      std::string(kUpdateVariable) + "=1.\n";
  for (const auto& [name, hex] : digests) out += hex + "  " + name + "\n";
  return out;
}

digestList readList(const std::string& text) {
  digestList out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sep = line.find("  ");
    if (sep == std::string::npos) continue;
    out.emplace_back(line.substr(sep + 2), line.substr(0, sep));
  }
  return out;
}

TEST(Golden, PagesAndArtifactsOfFixedRuns) {
  ::unsetenv("ORVINTA_THREADS");
  const Input sales = testing::fixtureInputs().front();
  ASSERT_EQ(sales.name, "samples/sales.csv");
  std::vector<goldenCase> cases;
  for (const Input& in : testing::fixtureInputs()) {
    cases.push_back({.name = "no-llm/" + in.file, .input = in, .has = {"\"lang\": \"en\""}});
  }
  cases.push_back(
      {.name = "no-llm/wide.csv", .input = {"wide", "wide.csv", testing::wideCSV(40, 300, 11)}});
  cases.push_back(
      {.name = "no-llm/dated.csv", .input = {"dated", "dated.csv", testing::datedCSV(3000, 12)}});
  cases.push_back({.name = "no-llm/russian.csv",
                   .input = {"russian", "продажи.csv", testing::russianCSV(400, 13)},
                   .has = {"\"lang\": \"ru\""}});
  Input withPlan = sales;
  withPlan.besides = {{"plan.json", std::string(kSalesBrief)}};
  cases.push_back({.name = "brief/sales.csv",
                   .input = withPlan,
                   .flags = {"--plan", "plan.json", "--title", "Regions"},
                   .has = {"\"track\": \"brief\""}});
  cases.push_back({.name = "llm/sales.csv",
                   .input = sales,
                   .flags = {},
                   .replies = {{kVizBriefSentence, std::string(kVizBriefReply)},
                               {kPageSentence, salesPage("")}},
                   .has = {"\"origin\": \"llm\"", "\"name\": \"viz-brief\""},
                   .lacks = {"semantic_retry", "\"notes\"", "\"failed\"", "\"degraded\""}});
  cases.push_back({.name = "deep/sales.csv",
                   .input = sales,
                   .flags = {"--deep"},
                   .replies = {{kAnalysisBriefFirst, std::string(kAnalysisBriefReply)},
                               {kAnalysisPlanFirst, std::string(kAnalysisPlanReply)},
                               {kFindingsSentence, std::string(kFindingsReply)},
                               {kPageSentence, salesPage(kFact)}},
                   .has = {"\"track\": \"analysis\"", "\"registry\"", "\"statements\""},
                   .lacks = {"semantic_retry", "\"failed\"", "\"degraded\""}});

  // Every run at once; each case's digests in case order.
  std::vector<started> runs;
  for (const goldenCase& c : cases) runs.push_back(start(c));
  digestList digests;
  for (started& s : runs) collect(s, digests);
  ASSERT_FALSE(HasFailure());

  // The analysis run's artifact, rendered again.
  const testing::Run& deep = *runs.back().runs.front();
  testing::ProcessResult r =
      deep.Box().Run({"replay", "--no-open", "--out", "replay.html", "out.run.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string replayed = maskPage(testing::readFile(deep.Box().Work() + "/replay.html"));
  expectNoBuild("replay/deep.html", replayed);
  digests.emplace_back("replay/deep.html", base::Sha256Hex(replayed));

  const char* update = std::getenv(std::string(kUpdateVariable).c_str());
  if (update != nullptr && std::string_view(update) == "1") {
    testing::writeFile(kListPath, listText(digests));
    std::cout << "wrote " << digests.size() << " digests to " << kListPath << "\n";
    return;
  }
  const std::string committed = testing::readFile(kListPath);
  const std::string hint = "\nIf the change of the output is intended, write the list again with " +
                           std::string(kUpdateVariable) +
                           "=1 ctest --test-dir build/sanitize -R cli_golden and commit " +
                           kListPath + ".";
  ASSERT_FALSE(committed.empty()) << "no digest list at " << kListPath << hint;
  const digestList want = readList(committed);
  std::map<std::string, std::string> wantByName(want.begin(), want.end());
  std::map<std::string, std::string> gotByName(digests.begin(), digests.end());
  std::string diff;
  for (const auto& [name, hex] : digests) {
    auto it = wantByName.find(name);
    if (it == wantByName.end()) {
      diff += "  " + name + ": not in the list\n";
    } else if (it->second != hex) {
      diff += "  " + name + ": " + hex + ", the list has " + it->second + "\n";
    }
  }
  for (const auto& [name, hex] : want) {
    if (!gotByName.contains(name)) diff += "  " + name + ": in the list, not produced\n";
  }
  EXPECT_TRUE(diff.empty()) << "the output differs from the committed digests:\n" << diff << hint;
}

}  // namespace
}  // namespace orvinta::cli
