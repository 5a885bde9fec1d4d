// The real program, run as a new user would run it: a home and a
// configuration folder of its own, no LLM_* variable, a recording launcher
// first on the PATH.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "helpers.h"
#include "runart/runart.h"

namespace orvinta::cli {
namespace {

using testing::ProcessResult;
using testing::Sandbox;

const std::string kCSV = "city,sales\nOslo,10\nRiga,20\nTartu,30\n";
const std::string kBrief =
    R"({"brief_version": 1, "question": "Which city sells most?",
        "blocks": [{"kind": "text", "text": "Sales by city."}]})";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env{};
  std::optional<std::string> config{};
  int code = 0;
  std::string out{};  // exact
  std::string err{};  // exact, or the start of it with errPrefix
  bool errPrefix = false;
};

// Cases whose answer comes before any page would be written. A missing
// input file shows that the settings passed: its message comes right after
// them.
TEST(Binary, ArgumentsAndSettings) {
  const std::string missing = "orvinta: open missing.csv: no such file or directory\n";
  const std::string cyr64 = repeat("ж", 64);
  const std::vector<Case> cases = {
      {.name = "no argument",
       .args = {},
       .code = 1,
       .err = "orvinta: accepts 1 arg(s), received 0\n"},
      {.name = "no argument with --json",
       .args = {"--json"},
       .code = 1,
       .out = "{\"schema_version\":1,\"status\":\"failed\",\"track\":\"visualization\",\"exit\":{"
              "\"code\":1,\"reason\":\"generic\"}}\n",
       .err = "orvinta: accepts 1 arg(s), received 0\n"},
      {.name = "two arguments",
       .args = {"a.csv", "b.csv"},
       .code = 1,
       .err = "orvinta: accepts 1 arg(s), received 2\n"},
      {.name = "unknown flag after --json",
       .args = {"--json", "--bogus", "x.csv"},
       .code = 1,
       .out = "{\"schema_version\":1,\"status\":\"failed\",\"track\":\"visualization\",\"exit\":{"
              "\"code\":1,\"reason\":\"generic\"}}\n",
       .err = "orvinta: unknown flag: --bogus\n"},
      {.name = "unknown flag before --json",
       .args = {"--bogus", "--json", "x.csv"},
       .code = 1,
       .err = "orvinta: unknown flag: --bogus\n"},
      {.name = "missing input with --json --deep",
       .args = {"--json", "--deep", "missing.csv"},
       .code = 2,
       .out = "{\"schema_version\":1,\"status\":\"failed\",\"track\":\"analysis\",\"exit\":{"
              "\"code\":2,\"reason\":\"input\"}}\n",
       .err = missing},
      {.name = "lang of 64 Cyrillic letters",
       .args = {"--lang", cyr64, "missing.csv"},
       .code = 2,
       .err = missing},
      {.name = "lang of 65 Cyrillic letters",
       .args = {"--lang", cyr64 + "ж", "missing.csv"},
       .code = 2,
       .err = "orvinta: --lang longer than 64 characters\n"},
      {.name = "prompt of 4096 bytes",
       .args = {"--prompt", std::string(4096, 'q'), "missing.csv"},
       .code = 2,
       .err = missing},
      {.name = "prompt of 4097 bytes and a broken file",
       .args = {"--prompt", std::string(4097, 'q'), "missing.csv"},
       .config = "{broken",
       .code = 2,
       .err = "orvinta: --prompt longer than 4096 bytes\n"},
      {.name = "broken file",
       .args = {"missing.csv"},
       .config = "{broken",
       .code = 3,
       .err = "orvinta: llm: parse ",
       .errPrefix = true},
      {.name = "encoding with blanks",
       .args = {"--encoding", " cp1251 ", "missing.csv"},
       .code = 2,
       .err = missing},
      {.name = "encoding in capitals",
       .args = {"--encoding", "CP1251", "missing.csv"},
       .code = 2,
       .err = "orvinta: --encoding: unknown \"CP1251\" (want "
              "auto|utf-8|cp1251|koi8-r|cp866|iso-8859-5|mac-cyrillic)\n"},
      {.name = "budget 0 over a bad environment value",
       .args = {"--total-budget", "0", "missing.csv"},
       .env = {{"LLM_TOTAL_BUDGET", "soon"}},
       .code = 2,
       .err = missing},
      {.name = "bad environment budget",
       .args = {"missing.csv"},
       .env = {{"LLM_TOTAL_BUDGET", "soon"}},
       .code = 3,
       .err = "orvinta: llm: LLM_TOTAL_BUDGET: ",
       .errPrefix = true},
      {.name = "thread count of 2",
       .args = {"missing.csv"},
       .env = {{"ORVINTA_THREADS", "2"}},
       .code = 2,
       .err = missing},
      {.name = "thread count of none",
       .args = {"missing.csv"},
       .env = {{"ORVINTA_THREADS", "0"}},
       .code = 2,
       .err = "orvinta: ORVINTA_THREADS=\"0\" is not a thread count \u2014 give a whole number "
              "from 1 to 256\n"},
      {.name = "thread count with a blank",
       .args = {"mcp", "serve"},
       .env = {{"ORVINTA_THREADS", " 4"}},
       .code = 2,
       .err = "orvinta: ORVINTA_THREADS=\" 4\" is not a thread count \u2014 give a whole number "
              "from 1 to 256\n"},
      {.name = "budget of half a second",
       .args = {"--total-budget", "0.5s", "missing.csv"},
       .code = 2,
       .err = "orvinta: --total-budget out of range [1s, 24h]: 500ms (0 disables)\n"},
      {.name = "budget of 1s",
       .args = {"--total-budget", "1s", "missing.csv"},
       .code = 2,
       .err = missing},
      {.name = "budget of 24h",
       .args = {"--total-budget=24h", "missing.csv"},
       .code = 2,
       .err = missing},
      {.name = "budget past 24h",
       .args = {"--total-budget", "24h0m1s", "missing.csv"},
       .code = 2,
       .err = "orvinta: --total-budget out of range [1s, 24h]: 24h0m1s (0 disables)\n"},
      {.name = "budget without a unit",
       .args = {"--total-budget", "30", "missing.csv"},
       .code = 1,
       .err = "orvinta: invalid argument \"30\" for \"--total-budget\" flag: time: missing unit "
              "in duration \"30\"\n"},
      {.name = "a report flag before replay",
       .args = {"--debug", "replay", "x.run.json"},
       .code = 1,
       .err = "orvinta: flag --debug of \"orvinta\" does not apply to \"orvinta replay\" (flags "
              "are local to their command)\n"},
      {.name = "--json before replay",
       .args = {"--json", "replay", "x.run.json"},
       .code = 1,
       .err = "orvinta: flag --json of \"orvinta\" does not apply to \"orvinta replay\" (flags "
              "are local to their command)\n"},
      {.name = "a report flag to replay",
       .args = {"replay", "--no-progress", "x"},
       .code = 1,
       .err = "orvinta: unknown flag: --no-progress\n"},
      {.name = "a short flag",
       .args = {"-o", "x.csv"},
       .code = 1,
       .err = "orvinta: unknown shorthand flag: 'o' in -o\n"},
      {.name = "a flag without its value",
       .args = {"x.csv", "--out"},
       .code = 1,
       .err = "orvinta: flag needs an argument: --out\n"},
      {.name = "a bad boolean",
       .args = {"--json", "--deep=yes", "x.csv"},
       .code = 1,
       .out = "{\"schema_version\":1,\"status\":\"failed\",\"track\":\"visualization\",\"exit\":{"
              "\"code\":1,\"reason\":\"generic\"}}\n",
       .err = "orvinta: invalid argument \"yes\" for \"--deep\" flag: not a boolean (want true or "
              "false)\n"},
      {.name = "--json and a failure inside replay",
       .args = {"--json", "replay", "--bogus"},
       .code = 1,
       .err = "orvinta: unknown flag: --bogus\n"},
      {.name = "the version flag is the root's",
       .args = {"replay", "--version"},
       .code = 1,
       .err = "orvinta: unknown flag: --version\n"},
      {.name = "an unknown command of llm",
       .args = {"llm", "bogus"},
       .code = 1,
       .err = "orvinta: unknown command \"bogus\" for \"orvinta llm\"\n"},
      {.name = "replay without its argument",
       .args = {"replay", "--"},
       .code = 1,
       .err = "orvinta: accepts 1 arg(s), received 0\n"},
      {.name = "a data file named like a command",
       .args = {"--", "replay"},
       .code = 2,
       .err = "orvinta: open replay: no such file or directory\n"},
      {.name = "mcp serve takes no argument",
       .args = {"mcp", "serve", "x"},
       .code = 1,
       .err = "orvinta: unknown command \"x\" for \"orvinta mcp serve\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.config) box.Config(*c.config);
    ProcessResult r = box.Run(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.errPrefix) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(box.OpenCalls().empty());
  }
}

// The help of every command, byte for byte, on standard output with exit
// code 0 and nothing on standard error.
TEST(Binary, VersionAndHelp) {
  Sandbox box;
  ProcessResult r = box.Run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "orvinta version " + buildVersion() + "\n");
  EXPECT_EQ(r.err, "");

  const struct {
    std::vector<std::string> args;
    std::string help;  // the file in testdata/help
  } cases[] = {
      {{"--help"}, "orvinta.txt"},
      {{"-h", "data.csv"}, "orvinta.txt"},
      {{"--no-llm", "--help=true"}, "orvinta.txt"},
      {{"llm"}, "llm.txt"},
      {{"llm", "--help"}, "llm.txt"},
      {{"llm", "test", "--help"}, "llm_test.txt"},
      {{"llm", "--help", "test"}, "llm_test.txt"},
      {{"replay", "--help"}, "replay.txt"},
      {{"--help", "replay"}, "replay.txt"},
      {{"--debug", "replay", "-h", "x.run.json"}, "replay.txt"},
      {{"mcp"}, "mcp.txt"},
      {{"mcp", "-h"}, "mcp.txt"},
      {{"mcp", "serve", "--help"}, "mcp_serve.txt"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    r = box.Run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, testing::readFile(std::string(ORVINTA_TESTDATA) + "/help/" + c.help));
  }
}

TEST(Binary, StandardInput) {
  Sandbox box;
  // A folder on standard input cannot be read.
  ProcessResult r = box.Run({"-"}, {}, box.Work());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "orvinta: read stdin: is a directory\n");

  std::string csv = box.File("in.csv", kCSV);
  r = box.Run({"--no-llm", "--no-open", "--out-dir", box.Work() + "/out", "-"}, {}, csv);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(box.Work() + "/out/orvinta-report-")) << r.out;
}

TEST(Binary, BriefPlans) {
  Sandbox box;
  std::string csv = box.File("sales.csv", kCSV);
  std::string artifact = box.File("old.run.json", R"({"format_version": 1, "page": {}})");
  std::string plan = box.File("plan.json", kBrief);
  std::string bad = box.File("bad.json", R"({"brief_version": 1, "unknown": true})");

  ProcessResult r = box.Run({"--plan", artifact, csv});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "orvinta: --plan: " + artifact +
                       " is not a brief plan (no \"brief_version\" marker; .run.json artifacts go "
                       "through the replay command)\n");

  r = box.Run({"--plan", box.Work() + "/none.json", csv});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "orvinta: open " + box.Work() + "/none.json: no such file or directory\n");

  // --deep is refused only once the plan has loaded.
  r = box.Run({"--deep", "--plan", bad, csv});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("orvinta: --plan: plan: ")) << r.err;
  r = box.Run({"--deep", "--plan", plan, csv});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "orvinta: --plan builds the page from the authored brief without LLM \u2014 drop "
            "--deep\n");

  // The warnings are lines of their own and the run goes on.
  r = box.Run({"--no-open", "--prompt", "why?", "--no-llm", "--plan", plan, csv});
  EXPECT_TRUE(
      r.err.starts_with("orvinta: --prompt is ignored with --plan (the plan carries the question)\n"
                        "orvinta: --no-llm is redundant with --plan (0 LLM calls either way)\n"))
      << r.err;
  EXPECT_NE(r.code, 2) << r.err;
}

// The report never lands on its own input, whatever the spelling of the
// path; the input stays byte for byte.
TEST(Binary, TheReportDoesNotReplaceItsInput) {
  Sandbox box;
  std::string csv = box.File("data.csv", kCSV);
  ASSERT_EQ(::link(csv.c_str(), (box.Work() + "/linked.html").c_str()), 0);
  ASSERT_EQ(::link(csv.c_str(), (box.Work() + "/page.run.json").c_str()), 0);
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal cases[] = {
      {{"--out", "data.csv", "data.csv"},
       "orvinta: --out data.csv is the input file \u2014 choose another path for the report\n"},
      {{"--out", "./data.csv", csv},
       "orvinta: --out ./data.csv is the input file \u2014 choose another path for the report\n"},
      {{"--out", "linked.html", "data.csv"},
       "orvinta: --out linked.html is the input file \u2014 choose another path for the report\n"},
      {{"--out", "page.html", "data.csv"},
       "orvinta: --out page.html would write its run artifact page.run.json over the input file "
       "\u2014 choose another path for the report, or pass --no-run-artifact\n"},
      {{"--json", "--out", "data.csv", "-"},
       "orvinta: --out data.csv is the input file \u2014 choose another path for the report\n"},
  };
  for (const Refusal& c : cases) {
    ProcessResult r = box.Run(c.args, {}, c.args.back() == "-" ? csv : "");
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(testing::readFile(csv), kCSV);
  }
  // Without a run artifact of its own the run still removes an older one
  // at the sidecar path, so that path must not be the input either.
  ProcessResult r =
      box.Run({"--no-open", "--no-llm", "--no-run-artifact", "--out", "page.html", "data.csv"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "orvinta: --out page.html would remove page.run.json beside it as a stale run "
            "artifact, and that is the input file \u2014 choose another path for the report\n");
  EXPECT_EQ(testing::readFile(csv), kCSV);
  EXPECT_TRUE(testing::exists(box.Work() + "/page.run.json"));
  EXPECT_FALSE(testing::exists(box.Work() + "/page.html"));
}

// A data path that is not a regular file is refused before anything is read
// from it (a pipe without a writer would block, /dev/zero would never end),
// and input over the bound is refused by its size before it is read (the
// sparse file holds no data at all).
TEST(Binary, InputThatIsNotAFileOrIsTooLarge) {
  Sandbox box;
  const std::string fifo = box.Work() + "/pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string sparse = box.Work() + "/huge.csv";
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxInputBytes) + 1), 0);
    ::close(fd);
  }
  const std::string notAFile =
      ": not a regular file \u2014 pass a data file, or - to read the data from standard input\n";
  const std::string tooLarge =
      ": 536870913 bytes, over the input limit of 536870912 bytes \u2014 split the data into "
      "smaller files\n";
  struct Refusal {
    std::string arg;
    std::string stdinPath;
    std::string err;
  };
  const Refusal cases[] = {
      {"/dev/zero", "", "orvinta: read /dev/zero" + notAFile},
      {fifo, "", "orvinta: read " + fifo + notAFile},
      {box.Work(), "", "orvinta: read " + box.Work() + notAFile},
      {sparse, "", "orvinta: read " + sparse + tooLarge},
      {"-", sparse, "orvinta: read stdin" + tooLarge},
  };
  for (const Refusal& c : cases) {
    ProcessResult r =
        box.Run({"--no-llm", "--no-open", c.arg}, {}, c.stdinPath, std::chrono::seconds(20));
    EXPECT_EQ(r.code, 2) << c.arg << ": " << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// "mark|heading|aggregate ops" of each chart of a stored page.
std::vector<std::string> chartsOf(const plan::Page& page) {
  std::vector<std::string> out;
  for (const plan::Section& s : page.Sections) {
    std::string line = plan::MarkName(*s.Chart->Spec) + "|" + s.Heading + "|";
    for (const transform::Agg& a : s.Chart->Transform.Aggs) line += a.Op;
    out.push_back(line);
  }
  return out;
}

TEST(Binary, ASmallRunWithoutTheModel) {
  Sandbox box;
  std::string csv = box.File("small.csv",
                             "date,region,revenue\n2024-01-05,North,10\n2024-01-20,South,4\n"
                             "2024-02-03,North,7\n2024-02-10,East,2\n2024-03-01,South,5\n");
  const std::string out = box.Work() + "/D";
  ProcessResult r = box.Run({"--no-llm", "--no-open", "--out-dir", out, csv});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with(".html\n")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  EXPECT_TRUE(r.out.starts_with(out + "/small-report-")) << r.out;
  const std::string page = r.out.substr(0, r.out.size() - 1);
  EXPECT_TRUE(testing::exists(page));

  auto a = runart::Load(testing::readFile(page.substr(0, page.size() - 5) + ".run.json"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Track, "visualization");
  ASSERT_TRUE(a->RunMeta);
  EXPECT_EQ(a->RunMeta->Origin, "heuristics (--no-llm)");
  EXPECT_EQ(a->Model, "");
  EXPECT_EQ(a->RunMeta->Model, "");
  EXPECT_EQ(chartsOf(*a->Page), (std::vector<std::string>{"line|Sum of revenue by date|sum",
                                                          "line|sum of revenue by month (date)|sum",
                                                          "arc|Sum of revenue by region|sum"}));

  // The outcome: one line, status "ok", no phases.
  r = box.Run({"--no-llm", "--no-open", "--json", "--out-dir", out, csv});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_NE(r.out.find("\"status\":\"ok\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"phases\""), std::string::npos) << r.out;

  // A snapshot measure is never summed.
  std::string meta = box.File(
      "meta.json", R"({"datasets":{"table":{"columns":{"revenue":{"role":"measure_snapshot"}}}}})");
  r = box.Run({"--no-llm", "--no-open", "--meta", meta, "--out", box.Work() + "/snap.html", csv});
  ASSERT_EQ(r.code, 0) << r.err;
  auto snap = runart::Load(testing::readFile(box.Work() + "/snap.run.json"));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(chartsOf(*snap->Page), (std::vector<std::string>{"line|Count by date|count",
                                                             "line|Count by month (date)|count",
                                                             "bar|Count by region|count"}));
}

TEST(Binary, OutputFolders) {
  Sandbox box;
  std::string csv = box.File("sales.csv", kCSV);
  ProcessResult r = box.Run({"--no-llm", "--no-open", "--out-dir", "~/reports", csv});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(box.Home() + "/reports/sales-report-")) << r.out;

  // An --out with a tilde is a path like any other.
  ::mkdir((box.Work() + "/~").c_str(), 0755);
  r = box.Run({"--no-llm", "--no-open", "--out", "~/x.html", csv});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "~/x.html\n");
  EXPECT_TRUE(testing::exists(box.Work() + "/~/x.html"));
  EXPECT_FALSE(testing::exists(box.Home() + "/x.html"));
}

TEST(Binary, TheBrowser) {
  struct Opening {
    std::string name;
    std::vector<std::string> flags;
    std::optional<std::string> config{};
    std::map<std::string, std::string> env{};
    bool opened = true;
  };
  const Opening cases[] = {
      {.name = "by default"},
      {.name = "with --json", .flags = {"--json"}},
      {.name = "--no-open", .flags = {"--no-open"}, .opened = false},
      {.name = "closed by the file", .config = R"({"open": false})", .opened = false},
      {.name = "--open over the file", .flags = {"--open"}, .config = R"({"open": false})"},
      {.name = "--no-open over --open", .flags = {"--open", "--no-open"}, .opened = false},
  };
  for (const Opening& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.config) box.Config(*c.config);
    std::string csv = box.File("sales.csv", kCSV);
    std::vector<std::string> args = c.flags;
    for (const char* a : {"--no-llm", "--out", "report.html"}) args.push_back(a);
    args.push_back(csv);
    ProcessResult r = box.Run(args, c.env);
    EXPECT_EQ(r.code, 0) << r.err;
    // One line on standard output, and nothing of the launcher's own.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.find("launcher output"), std::string::npos);
    if (c.opened) {
      EXPECT_EQ(box.OpenCalls(), std::vector<std::string>{"[report.html]"});
    } else {
      EXPECT_TRUE(box.OpenCalls().empty());
    }
  }

  // A failing launcher changes nothing but a debug line.
  Sandbox box;
  std::string csv = box.File("sales.csv", kCSV);
  ProcessResult r =
      box.Run({"--no-llm", "--out", "r.html", csv}, {{"ORVINTA_TEST_OPEN_EXIT", "3"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "r.html\n");
  EXPECT_EQ(r.err, "");
  r = box.Run({"--no-llm", "--debug", "--out", "r.html", csv}, {{"ORVINTA_TEST_OPEN_EXIT", "3"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("orvinta: open r.html: exit status 3\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvinta::cli
