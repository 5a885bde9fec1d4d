// Run through stand-in steps and a recording progress sink.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "base/fs.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "parser/parser.h"
#include "profile/profile.h"
#include "report/internal/outfile.h"
#include "report/internal/tracks.h"
#include "report/outfile.h"
#include "report/report.h"
#include "report/seams.h"
#include "test_util.h"

namespace orvinta::report {
namespace {

using testutil::exists;
using testutil::listDir;
using testutil::readFile;
using testutil::recordingSink;
using testutil::TempDir;
using testutil::writeFile;

const std::string kRead = "Чтение и разбор входа";
const std::string kProfile = "Профилирование данных";
const std::string kTransform = "Трансформация данных";
const std::string kRender = "Рендеринг и запись HTML";

// Stand-ins of the steps outside the driver, with what they saw.
struct fakes {
  // Settings that resolve, or the error they fail with.
  llm::Resolved settings = [] {
    llm::Resolved r;
    r.BaseURL = "http://user:pw@127.0.0.1:1/v1?k=1";
    r.APIKey = "k";
    r.Model = "m";
    r.MaxInputBytes = 1 << 20;
    return r;
  }();
  std::optional<base::Error> resolveErr;
  int resolveCalls = 0;

  std::vector<ExtractedDataset> extracted;
  std::optional<base::Error> extractErr;
  std::optional<base::Error> renderErr;
  std::optional<base::Error> artifactErr;
  // The title of the page plan, and what the run artifact holds.
  std::string pageTitle = "T";
  std::string artifactBody = "{}";
  bool resolveInBuildPage = false;  // a later step asks for the settings again

  // Seen by the stand-ins.
  std::optional<base::Context> pageCtx;
  std::vector<llm::DatasetRef> refsSeen;
  std::vector<std::string> notesSeen;
  std::string langSeen;
  std::string formatSeen;
  std::string decodedSeen;
  const char* decodedAt = nullptr;
  bool cellsInDecoded = false;
  int renderCalls = 0;

  // The decoded bytes as a step after the parse sees them, with the first
  // table whose texts may lie in them.
  void seeDecoded(const InputBytes& decoded, std::span<const parser::Table> tables) {
    decodedSeen = *decoded;
    decodedAt = decoded->data();
    if (!tables.empty() && tables[0].RowCount() > 0 && tables[0].ColumnCount() > 1) {
      std::string_view cell = tables[0].At(0, 1).Text();
      cellsInDecoded = cell.data() >= decoded->data() &&
                       cell.data() + cell.size() <= decoded->data() + decoded->size();
    }
  }

  // The settings and the clock of the run.
  Seams seams() {
    Seams s;
    s.Settings = [this]() -> base::Expected<llm::Resolved> {
      ++resolveCalls;
      if (resolveErr) return base::Unexpected(*resolveErr);
      return settings;
    };
    s.LocalNow = [] { return base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, 0, "UTC"); };
    return s;
  }

  runSteps steps() {
    runSteps s = defaultSteps();
    // The first step after the parse on a table track. The input bytes may
    // be gone by the time the run artifact is built, once its record of
    // them was taken beside the parse.
    s.tryBriefPlan = [this, decline = s.tryBriefPlan](
                         runState& st, const base::Context& ctx, const InputBytes& decoded,
                         std::string_view format,
                         const parser::Table& table) -> base::Expected<std::optional<Result>> {
      seeDecoded(decoded, std::span<const parser::Table>(&table, 1));
      return decline(st, ctx, decoded, format, table);
    };
    s.buildPage = [this](runState& st, const base::Context& ctx, std::span<const parser::Table>,
                         std::vector<llm::DatasetRef>& refs) -> base::Expected<pagePlan> {
      pageCtx = ctx;
      refsSeen = refs;
      if (resolveInBuildPage) {
        auto r = st.model.resolveSettings();
        if (!r) return base::Unexpected(r.error());
      }
      pagePlan pp;
      pp.page.Title = pageTitle;
      plan::Section section;
      section.Heading = "S";
      pp.page.Sections.push_back(section);
      RunMeta meta;
      meta.Track = st.cfg.deep ? "analysis" : "visualization";
      meta.Origin = st.cfg.noLLM ? "heuristics (--no-llm)" : "llm";
      meta.Tool = st.cfg.tableToolLabel();
      pp.meta = meta;
      pp.note = "planned";
      if (st.cfg.deep) pp.registry = std::vector<results::Result>{};
      return pp;
    };
    s.renderPage = [this](const plan::Page& page, std::span<const parser::Table>,
                          std::span<const plan::NamedTable>,
                          const PageOptions& o) -> base::Expected<std::string> {
      ++renderCalls;
      if (o.Meta) notesSeen = o.Meta->Notes;
      langSeen = o.Lang;
      if (renderErr) return base::Unexpected(*renderErr);
      return "<html>" + page.Title + "</html>";
    };
    s.writeRunArtifact = [this](runState&, const artifactInputs& in,
                                std::string_view reportPath) -> base::Expected<void> {
      formatSeen = std::string(in.format);
      if (in.decoded) seeDecoded(in.decoded, in.tables);
      if (artifactErr) return base::Unexpected(*artifactErr);
      return WriteAtomic(SidecarPath(reportPath), artifactBody, kPageMode);
    };
    s.extractDatasets = [this](
                            runState&, const base::Context&, llm::Client&, std::string_view,
                            const llm::Resolved&) -> base::Expected<std::vector<ExtractedDataset>> {
      if (extractErr) return base::Unexpected(*extractErr);
      return extracted;
    };
    return s;
  }
};

struct runOutcome {
  base::Expected<Result> res;
  recordingSink sink;
};

// Runs req with the fakes' steps into a sink; the sink is returned with the
// result.
std::unique_ptr<runOutcome> runWithFakes(fakes& f, Request req, bool debug = false,
                                         const base::Context& ctx = base::Context::Background()) {
  auto out = std::make_unique<runOutcome>();
  const Seams seams = f.seams();
  Runner runner{&out->sink, debug, &seams};
  out->res = runWith(runner, ctx, std::move(req), f.steps());
  return out;
}

Request csvRequest(const TempDir& dir) {
  Request req;
  req.Data = "a,b\n1,x\n2,y\n";
  req.Name = "sales.csv";
  req.OutDir = dir.path();
  return req;
}

const std::string kStem = "sales-report-20260102-030405";

TEST(Run, InputFailures) {
  struct Case {
    const char* name;
    std::function<void(Request&)> setup;
    int code;
    std::string msg;
    bool outcome;  // a Failure with its outcome attached
    std::vector<std::string> events;
  };
  const std::vector<std::string> readFailed = {"start " + kRead, "fail " + kRead};
  const Case cases[] = {
      {"AUTO is not auto", [](Request& r) { r.Encoding = "AUTO"; }, 2,
       "parser: unknown encoding \"AUTO\"", false, readFailed},
      {"the deep guard comes first",
       [](Request& r) {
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
         r.Name = "";
         r.Data = std::string("\x01\x02\x03\x04", 4);
       },
       2, "parser: detect: cannot determine input format", true, readFailed},
      {"standard input that does not parse",
       [](Request& r) {
         r.Name = "";
         r.Format = "json";
         r.Data = "[{\"a\":1},";
       },
       2, "parse : parser: json: ", true, readFailed},
      {"free text without the model",
       [](Request& r) {
         r.Format = "text";
         r.NoLLM = true;
       },
       2,
       "text input requires the LLM: --no-llm cannot extract datasets from free text",
       true,
       {"start " + kRead, "done " + kRead}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fakes f;
    Request req = csvRequest(dir);
    c.setup(req);
    auto r = runWithFakes(f, std::move(req));
    ASSERT_FALSE(r->res) << c.name;
    const base::Error& err = r->res.error();
    EXPECT_EQ(ExitCodeOf(err), c.code) << c.name;
    EXPECT_TRUE(err.Message().starts_with(c.msg)) << c.name << ": " << err.Message();
    const Failure* failure = FailureOf(err);
    EXPECT_EQ(failure != nullptr, c.outcome) << c.name;
    if (failure != nullptr) {
      EXPECT_EQ(failure->Outcome.Status, "failed");
      EXPECT_EQ(failure->Outcome.Track, "visualization") << c.name;
      EXPECT_EQ(failure->Outcome.Exit.Code, c.code);
      EXPECT_EQ(failure->Outcome.Exit.Reason, "input");
    }
    EXPECT_EQ(r->sink.events, c.events) << c.name;
    EXPECT_TRUE(listDir(dir.path()).empty()) << c.name << ": no page";
  }
}

TEST(Run, DecodingAndTheLowConfidenceLine) {
  const std::string lowLine =
      "orvinta: input encoding detected as " +
      std::string(parser::DetectLegacy("a,b\n\xE0,1\n").Name) +
      " with low confidence; if the report has mojibake, pass --encoding explicitly "
      "(utf-8|cp1251|koi8-r|cp866|iso-8859-5|mac-cyrillic)\n";
  struct Case {
    const char* name;
    std::string data;
    std::string encoding;
    std::vector<std::string> debug;
  };
  const Case cases[] = {
      {"valid UTF-8", "a,b\n\u044f,1\n", "", {}},
      {"auto spelled out", "a,b\n\u044f,1\n", "auto", {}},
      {"one high byte", "a,b\n\xE0,1\n", "", {lowLine}},
      {"an explicit code page", "a,b\n\xE0,1\n", "cp1251", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fakes f;
    Request req = csvRequest(dir);
    req.Data = c.data;
    req.Encoding = c.encoding;
    auto r = runWithFakes(f, std::move(req), /*debug=*/true);
    ASSERT_TRUE(r->res) << c.name << ": " << r->res.error().Message();
    std::vector<std::string> debug;
    for (const std::string& m : r->sink.messages) {
      if (m.find("low confidence") != std::string::npos) debug.push_back(m);
    }
    EXPECT_EQ(debug, c.debug) << c.name;
    EXPECT_TRUE(base::ValidUTF8(f.decodedSeen)) << c.name;
  }
}

// The decoded length counts against the budget, not the bytes as read.
// The request's bytes move into the run: valid UTF-8 is neither copied by
// decoding nor by parsing, and the json and md tables' texts view that one
// buffer.
TEST(Run, TheInputIsDecodedInPlace) {
  for (const char* format : {"csv", "json", "md"}) {
    TempDir dir;
    fakes f;
    Request req = csvRequest(dir);
    req.Format = format;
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
    req.Data = rows;
    const char* original = req.Data.data();
    auto r = runWithFakes(f, std::move(req));
    ASSERT_TRUE(r->res) << format << ": " << r->res.error().Message();
    EXPECT_EQ(f.decodedAt, original) << format;
    // The csv reader copies the texts of a column of few distinct values
    // once each, so that its table need not keep the input.
    EXPECT_EQ(f.cellsInDecoded, std::string_view(format) != "csv") << format;
  }
}

TEST(Run, TextBudgetCountsTheDecodedBytes) {
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, 123";  // "Привет, 123"
  const std::string decoded = "Привет, 123";
  ASSERT_LT(cp1251.size(), decoded.size());
  for (int64_t over : {0, 1}) {
    TempDir dir;
    fakes f;
    f.settings.MaxInputBytes = static_cast<int64_t>(decoded.size()) - over;
    ExtractedDataset d;
    d.Name = "extracted";
    d.Table = *parser::Parse(std::string("n\n123\n"), "csv");
    f.extracted.push_back(d);
    Request req = csvRequest(dir);
    req.Data = cp1251;
    req.Encoding = "cp1251";
    req.Format = "text";
    auto r = runWithFakes(f, std::move(req));
    if (over == 0) {
      ASSERT_TRUE(r->res) << r->res.error().Message();
      EXPECT_EQ(f.decodedSeen, decoded);
      EXPECT_EQ(f.formatSeen, "text");
      EXPECT_EQ(f.refsSeen.at(0).Name, "extracted");
      continue;
    }
    ASSERT_FALSE(r->res);
    EXPECT_EQ(ExitCodeOf(r->res.error()), 2);
    EXPECT_EQ(r->res.error().Message(),
              "text input is " + std::to_string(decoded.size()) +
                  " bytes, over the LLM_MAX_INPUT_BYTES budget of " +
                  std::to_string(decoded.size() - 1) +
                  " \u2014 raise the budget (env LLM_MAX_INPUT_BYTES / config max_input_bytes, up "
                  "to 10 MiB) or split the document; silent truncation would cut numbers "
                  "mid-record");
    EXPECT_NE(FailureOf(r->res.error()), nullptr);
  }
}

TEST(Run, TextTrackFailures) {
  TempDir dir;
  {
    fakes f;
    f.resolveErr = base::Error("llm: missing required configuration: LLM_API_KEY");
    Request req = csvRequest(dir);
    req.Format = "text";
    auto r = runWithFakes(f, std::move(req));
    ASSERT_FALSE(r->res);
    EXPECT_EQ(ExitCodeOf(r->res.error()), 3);
    EXPECT_EQ(r->res.error().Message(), "llm: missing required configuration: LLM_API_KEY");
    EXPECT_EQ(FailureOf(r->res.error())->Outcome.Exit.Reason, "llm-config");
  }
  {
    fakes f;
    f.extractErr = Fail(4, "llm extraction failed (llm: timeout)");
    Request req = csvRequest(dir);
    req.Format = "text";
    req.Deep = true;
    auto r = runWithFakes(f, std::move(req));
    ASSERT_FALSE(r->res);
    EXPECT_EQ(ExitCodeOf(r->res.error()), 4);
    EXPECT_EQ(FailureOf(r->res.error())->Outcome.Track, "analysis");
  }
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(Run, StagesInOrderEachEndedOnce) {
  TempDir dir;
  fakes f;
  auto r = runWithFakes(f, csvRequest(dir), /*debug=*/true);
  ASSERT_TRUE(r->res) << r->res.error().Message();
  EXPECT_EQ(r->sink.events, (std::vector<std::string>{"start " + kRead, "done " + kRead,
                                                      "start " + kProfile, "done " + kProfile,
                                                      "start " + kTransform, "done " + kTransform,
                                                      "start " + kRender, "done " + kRender}));
  EXPECT_EQ(r->sink.doneCalls, 4);
  EXPECT_EQ(r->sink.failCalls, 0);

  const Result& res = *r->res;
  EXPECT_EQ(res.ReportPath, dir / (kStem + ".html"));
  EXPECT_EQ(res.HTML, "<html>T</html>");
  EXPECT_EQ(res.ReportBytes, 14);
  EXPECT_EQ(readFile(res.ReportPath), res.HTML);
  EXPECT_EQ(res.ArtifactPath, dir / (kStem + ".run.json"));
  EXPECT_EQ(res.Track, "visualization");
  EXPECT_EQ(res.Origin, "llm");
  EXPECT_EQ(f.formatSeen, "csv");
  auto outcome = jsonx::Marshal(res.Outcome);
  EXPECT_EQ(*outcome,
            R"({"schema_version":1,"status":"ok","track":"visualization","report":{"path":")" +
                res.ReportPath + R"(","bytes":14},"run_artifact":{"path":")" + res.ArtifactPath +
                R"("},"exit":{"code":0,"reason":"ok"}})");
  EXPECT_EQ(r->sink.messages,
            (std::vector<std::string>{"orvinta: planned\n",
                                      "orvinta: run artifact: " + res.ArtifactPath + "\n"}));
}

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
    TempDir dir;
    fakes f;
    if (c.fail) f.artifactErr = base::Error("write " + dir.path() + "/r.run.json: disk full");
    Request req = csvRequest(dir);
    req.Out = dir / "r.html";
    req.NoRunArtifact = c.noArtifact;
    writeFile(dir / "r.run.json", "stale");
    std::unique_ptr<runOutcome> r;
    if (c.sink) {
      r = runWithFakes(f, std::move(req));
    } else {
      r = std::make_unique<runOutcome>();
      const Seams seams = f.seams();
      r->res = runWith(Runner{nullptr, false, &seams}, base::Context::Background(), std::move(req),
                       f.steps());
    }
    ASSERT_TRUE(r->res) << c.name << ": " << r->res.error().Message();
    EXPECT_EQ(r->res->ReportPath, dir / "r.html");
    EXPECT_EQ(readFile(dir / "r.html"), "<html>T</html>");
    const bool written = !c.noArtifact && !c.fail;
    EXPECT_EQ(r->res->ArtifactPath.empty(), !written) << c.name;
    EXPECT_EQ(r->res->Outcome.RunArtifact.has_value(), written) << c.name;
    EXPECT_EQ(r->res->Outcome.Exit.Code, 0);
    if (written) {
      EXPECT_EQ(readFile(dir / "r.run.json"), "{}") << c.name;
    } else {
      EXPECT_FALSE(exists(dir / "r.run.json")) << c.name << ": no stale sidecar";
    }
    if (c.fail && c.sink) {
      EXPECT_EQ(r->sink.messages,
                std::vector<std::string>{"orvinta: run artifact not written: write " + dir.path() +
                                         "/r.run.json: disk full\n"});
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

// The pages in dir that lie beside a run artifact of another run (a page
// holds "<html>M</html>" and its artifact M, M naming the run).
std::vector<std::string> strangerPairs(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : listDir(dir)) {
    if (!name.ends_with(".html")) continue;
    const std::string sidecar = SidecarPath(dir + "/" + name);
    if (!exists(sidecar)) continue;
    const std::string page = readFile(dir + "/" + name);
    const std::string artifact = readFile(sidecar);
    if (page != "<html>" + artifact + "</html>") out.push_back(page + " beside " + artifact);
  }
  return out;
}

// A second run over what a first one left: at no moment may its page lie
// beside the first run's artifact, whatever the file system offers and
// whether or not the second run writes an artifact of its own.
TEST(Run, APageNeverLiesBesideAnotherRunsArtifact) {
  struct Case {
    const char* name;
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
      SCOPED_TRACE(std::string(c.name) + (unnamed ? "" : ", named temporary files"));
      TempDir dir;
      // The first run: a page and its artifact at the fixed path, or just
      // the artifact left at the first automatic name.
      if (c.fixedPath) writeFile(dir / "r.html", "<html>first</html>");
      writeFile(dir / (c.fixedPath ? "r.run.json" : kStem + ".run.json"), "first");

      fakes f;
      f.pageTitle = "second";
      f.artifactBody = "second";
      if (c.artifactFails) f.artifactErr = base::Error("disk full");
      Request req = csvRequest(dir);
      if (c.fixedPath) req.Out = dir / "r.html";
      req.NoRunArtifact = c.noArtifact;

      int stops = 0;
      std::vector<std::string> seen;
      FileOps base = systemFileOps();
      if (!unnamed) base.openUnnamed = [](const char*, mode_t) { return errno = EOPNOTSUPP, -1; };
      FileOps ops = checkedAfterEach(base, [&] {
        ++stops;
        for (std::string& m : strangerPairs(dir.path())) seen.push_back(std::move(m));
      });
      std::unique_ptr<runOutcome> r;
      {
        ScopedFileOps guard(ops);
        r = runWithFakes(f, std::move(req));
      }
      ASSERT_TRUE(r->res) << r->res.error().Message();
      EXPECT_GE(stops, 4);
      EXPECT_EQ(seen, std::vector<std::string>{});

      const std::string page = c.fixedPath ? dir / "r.html" : dir / (kStem + "-2.html");
      EXPECT_EQ(r->res->ReportPath, page);
      EXPECT_EQ(readFile(page), "<html>second</html>");
      const bool written = !c.noArtifact && !c.artifactFails;
      if (written) {
        EXPECT_EQ(readFile(SidecarPath(page)), "second");
      } else {
        EXPECT_FALSE(exists(SidecarPath(page)));
      }
      if (!c.fixedPath) {
        EXPECT_EQ(readFile(dir / (kStem + ".run.json")), "first") << "not the page's to remove";
      }
      for (const std::string& n : listDir(dir.path())) {
        EXPECT_FALSE(n.starts_with(".orvinta-")) << n;
      }
    }
  }
}

TEST(Run, TheOutputFile) {
  // A fixed relative path comes back exactly as given.
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    fakes f;
    Request req = csvRequest(dir);
    req.Out = "./page.html";
    req.Deep = true;
    auto r = runWithFakes(f, std::move(req));
    ASSERT_TRUE(r->res) << r->res.error().Message();
    EXPECT_EQ(r->res->ReportPath, "./page.html");
    EXPECT_EQ(r->res->ArtifactPath, "./page.run.json");
    EXPECT_EQ(r->res->Outcome.Registry, (OutcomeRegistry{0, 0}));
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_TRUE(exists(dir / "page.html"));

  // An analysis page is named by its kind, into a folder made on the way.
  fakes f;
  Request req = csvRequest(dir);
  req.OutDir = dir / "made/here";
  req.Deep = true;
  auto r = runWithFakes(f, std::move(req));
  ASSERT_TRUE(r->res) << r->res.error().Message();
  EXPECT_EQ(r->res->ReportPath, dir / "made/here/sales-analysis-20260102-030405.html");
}

TEST(Run, WriteAndRenderFailures) {
  struct Case {
    const char* name;
    std::function<void(Request&, fakes&, const TempDir&)> setup;
    int code;
    std::function<std::string(const TempDir&)> msg;
  };
  const Case cases[] = {
      {"a fixed path in a missing folder",
       [](Request& r, fakes&, const TempDir& d) { r.Out = d / "none/r.html"; }, 5,
       [](const TempDir& d) {
         return "write " + d.path() + "/none/r.html: open " + d.path() +
                "/none/.orvinta-*: no such file or directory";
       }},
      {"an output folder under a file",
       [](Request& r, fakes&, const TempDir& d) {
         writeFile(d / "file", "");
         r.OutDir = d / "file/sub";
       },
       5,
       [](const TempDir& d) {
         return "create " + d.path() + "/file/sub: mkdir " + d.path() +
                "/file: not a directory (set --out-dir or --out to pick another location)";
       }},
      {"the renderer's message once",
       [](Request&, fakes& f, const TempDir&) {
         f.renderErr = base::Error("render: template: boom");
       },
       1, [](const TempDir&) { return std::string("render: template: boom"); }},
      {"a renderer message without its prefix",
       [](Request&, fakes& f, const TempDir&) { f.renderErr = base::Error("boom"); }, 1,
       [](const TempDir&) { return std::string("render: boom"); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fakes f;
    Request req = csvRequest(dir);
    c.setup(req, f, dir);
    auto r = runWithFakes(f, std::move(req));
    ASSERT_FALSE(r->res) << c.name;
    EXPECT_EQ(ExitCodeOf(r->res.error()), c.code) << c.name;
    EXPECT_EQ(r->res.error().Message(), c.msg(dir)) << c.name;
    ASSERT_NE(FailureOf(r->res.error()), nullptr);
    EXPECT_EQ(r->sink.events.back(), "fail " + kRender) << c.name;
    for (const std::string& n : listDir(dir.path())) {
      EXPECT_FALSE(n.ends_with(".html")) << c.name << ": " << n;
    }
  }
}

TEST(Run, ContractMessages) {
  TempDir dir;
  const std::string file = dir / "contract.json";
  writeFile(file, R"({"datasets":{"table":{"columns":{"b":{"role":"measure_additive"}}}}})");
  struct Case {
    std::string metaData;
    std::string metaPath;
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
  for (const Case& c : cases) {
    fakes f;
    Request req = csvRequest(dir);
    req.MetaData = c.metaData;
    req.MetaPath = c.metaPath;
    auto r = runWithFakes(f, std::move(req));
    ASSERT_FALSE(r->res) << c.msg;
    EXPECT_EQ(ExitCodeOf(r->res.error()), 2) << c.msg;
    EXPECT_TRUE(r->res.error().Message().starts_with(c.msg)) << r->res.error().Message();
    ASSERT_NE(FailureOf(r->res.error()), nullptr);
    EXPECT_EQ(r->sink.events.back(), "fail " + kProfile);
    EXPECT_EQ(f.renderCalls, 0);
  }
}

TEST(Run, ContractApplied) {
  TempDir dir;
  fakes f;
  Request req = csvRequest(dir);
  req.MetaData = R"({"datasets":{"table":{"observation_unit":"order","grain":"day",)"
                 R"("columns":{"a":{"role":"measure_additive","unit":"RUB"}}}},)"
                 R"("calendar":{"week_start":"sun","fiscal_year_start":4},)"
                 R"("analysis_goal":"  margins  "})";
  req.SystemPromptExtra = "be brief";
  std::optional<llm::PromptOptions> prompts;
  std::optional<results::Calendar> calendar;
  runSteps steps = f.steps();
  auto plain = steps.buildPage;
  steps.buildPage = [&](runState& st, const base::Context& ctx, std::span<const parser::Table> t,
                        std::vector<llm::DatasetRef>& refs) {
    prompts = st.model.promptOptions(st.contract.analysisGoal);
    calendar = st.contract.calendar;
    return plain(st, ctx, t, refs);
  };
  recordingSink sink;
  const Seams seams = f.seams();
  auto res =
      runWith(Runner{&sink, false, &seams}, base::Context::Background(), std::move(req), steps);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(f.refsSeen.size(), 1u);
  const llm::DatasetRef& ref = f.refsSeen[0];
  EXPECT_EQ(ref.ObservationUnit, "order");
  EXPECT_EQ(ref.Grain, "day");
  ASSERT_EQ(ref.Semantics.size(), 2u);
  EXPECT_EQ(ref.Semantics[0].Role, "measure_additive");
  EXPECT_EQ(ref.Semantics[0].Unit, "RUB");
  EXPECT_EQ(calendar, (results::Calendar{"sun", 4}));
  EXPECT_EQ(prompts->SystemExtra,
            "Data contract analysis goal (persistent, set by the data owner): margins\nbe brief");
  EXPECT_TRUE(prompts->FollowDataLanguage);
}

// The first dataset whose contract fails stops the loop; those before it
// keep what they got.
TEST(ApplyMeta, TheFirstFailureStopsTheLoop) {
  auto table = [](const char* csv) { return *parser::Parse(std::string(csv), "csv"); };
  std::vector<llm::DatasetRef> refs(3);
  const char* names[] = {"one", "two", "three"};
  const char* csvs[] = {"n\n1\n", "s\nx\n", "n\n1\n"};
  for (int i = 0; i < 3; ++i) {
    refs[i].Name = names[i];
    refs[i].Table = table(csvs[i]);
    refs[i].Profile = profile::Build(refs[i].Table);
  }
  const std::string contract = R"({"datasets":{"*":{"observation_unit":"row"},)"
                               R"("two":{"columns":{"s":{"role":"measure_snapshot"}}}}})";
  contractFacts facts;
  auto ok = applyContract("", contract, refs, facts);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(),
            "meta: dataset \"two\" column \"s\" has measure_snapshot semantics but the column type "
            "is string (a measure must be numeric) \u2014 fix the metadata file");
  EXPECT_EQ(refs[0].ObservationUnit, "row");
  EXPECT_FALSE(refs[0].Semantics.empty());
  EXPECT_TRUE(refs[1].Semantics.empty());
  EXPECT_EQ(refs[2].ObservationUnit, "");
}

TEST(Run, GroundingNoteLanguage) {
  ExtractedDataset a;
  a.Name = "a";
  a.Table = *parser::Parse(std::string("n\n1\n2\n3\n"), "csv");
  a.VerifiedOrigin = true;
  a.RowSources = {"q1", "", "q3"};
  a.BindingConfirmed = {true};  // shorter than the rows
  ExtractedDataset b;
  b.Name = "b";
  b.Table = *parser::Parse(std::string("n\n1\n"), "csv");
  b.RowSources = {"q"};
  b.BindingConfirmed = {true};
  const std::string en =
      "Extraction grounding: every number of every dataset is present in the source document; 1 "
      "of 2 datasets carry verified quotes; row binding confirmed for 2 of 3 anchored rows. "
      "Presence and binding checks do not prove full coverage of the document.";
  const std::string ru =
      "Заземление извлечения: каждое число каждого датасета присутствует в исходном документе; у "
      "1 из 2 датасетов есть проверенные цитаты; привязка строк подтверждена у 2 из 3 строк с "
      "якорями. Проверки присутствия и привязки не доказывают полноту охвата документа.";
  struct Case {
    std::string lang;
    std::string want;
  };
  for (const Case& c : {Case{"", en}, Case{"ru", ru}, Case{"RU", en}, Case{"ru-RU", en}}) {
    TempDir dir;
    fakes f;
    f.extracted = {a, b};
    Request req = csvRequest(dir);
    req.Format = "text";
    req.Lang = c.lang;
    auto r = runWithFakes(f, std::move(req));
    ASSERT_TRUE(r->res) << r->res.error().Message();
    EXPECT_EQ(f.notesSeen, std::vector<std::string>{c.want}) << c.lang;
    EXPECT_EQ(r->res->ReportPath, dir / (kStem + ".html"));
  }
  // Russian data selects the Russian note when no language is set.
  TempDir dir;
  fakes f;
  ExtractedDataset cyr = b;
  cyr.Table = *parser::Parse(std::string("город\nТверь\n"), "csv");
  f.extracted = {a, cyr};
  Request req = csvRequest(dir);
  req.Format = "text";
  auto r = runWithFakes(f, std::move(req));
  ASSERT_TRUE(r->res) << r->res.error().Message();
  EXPECT_EQ(f.langSeen, "ru");
  EXPECT_EQ(f.notesSeen, std::vector<std::string>{ru});
}

TEST(Run, TheRunDeadline) {
  struct Case {
    base::Duration budget;
    bool noLLM;
    bool deadline;
  };
  const Case cases[] = {
      {base::Duration(0), false, false},
      {std::chrono::minutes(5), true, false},
      {std::chrono::minutes(5), false, true},
      {base::Duration(1), false, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fakes f;
    Request req = csvRequest(dir);
    req.TotalBudget = c.budget;
    req.NoLLM = c.noLLM;
    auto r = runWithFakes(f, std::move(req));
    ASSERT_TRUE(r->res) << r->res.error().Message();
    ASSERT_TRUE(f.pageCtx);
    EXPECT_EQ(f.pageCtx->Deadline().has_value(), c.deadline);
    if (c.deadline) {
      EXPECT_TRUE(f.pageCtx->Done()) << "the run deadline is released when Run returns";
    }
  }
}

TEST(Run, SettingsAreResolvedOnce) {
  TempDir dir;
  fakes f;
  f.resolveInBuildPage = true;
  ExtractedDataset d;
  d.Name = "d";
  d.Table = *parser::Parse(std::string("n\n1\n"), "csv");
  f.extracted = {d};
  Request req = csvRequest(dir);
  req.Format = "text";
  auto r = runWithFakes(f, std::move(req));
  ASSERT_TRUE(r->res) << r->res.error().Message();
  EXPECT_EQ(f.resolveCalls, 1);
}

TEST(Run, BriefPlanTracks) {
  TempDir dir;
  fakes f;
  Request req = csvRequest(dir);
  req.Data = "users,team\n100,a\n200,b\n400,a\n";
  auto brief = plan::ParseBrief(
      R"({"brief_version":1,"lang":"en","question":"Which team is largest?","computations":)"
      R"([{"id":"top","op":"rank_table","columns":["team","users"],"sort":"desc","limit":1}],)"
      R"("answer":{"label":"largest team users","value":{"computation":"top","field":"rows[0].users"}},)"
      R"("blocks":[{"kind":"table","computation":"top","title":"Largest team"}]})");
  ASSERT_TRUE(brief) << brief.error().Message();
  req.Brief = *brief;
  auto r = runWithFakes(f, std::move(req));
  ASSERT_TRUE(r->res) << r->res.error().Message();
  EXPECT_EQ(r->res->Origin, "agent brief plan (0 LLM calls)");
  EXPECT_EQ(r->res->Track, "brief");
  EXPECT_EQ(f.renderCalls, 0) << "the brief page, not the table track's";
  EXPECT_EQ(readFile(r->res->ReportPath), r->res->HTML);

  // A question path that takes the run with an error: it becomes a Failure.
  fakes g;
  runSteps steps = g.steps();
  steps.tryBriefPlan = [](runState&, const base::Context&, const InputBytes&, std::string_view,
                          const parser::Table&) -> base::Expected<std::optional<Result>> {
    return base::Unexpected(Fail(3, "refused"));
  };
  Request q = csvRequest(dir);
  q.Prompt = "how much?";
  const Seams seams = g.seams();
  auto res =
      runWith(Runner{nullptr, false, &seams}, base::Context::Background(), std::move(q), steps);
  ASSERT_FALSE(res);
  EXPECT_EQ(ExitCodeOf(res.error()), 3);
  EXPECT_NE(FailureOf(res.error()), nullptr);
}

// A question whose model settings do not resolve: the question path steps
// aside with its message, and the regular report is composed.
TEST(Run, AQuestionWithoutModelSettingsGetsTheRegularReport) {
  TempDir dir;
  fakes f;
  f.resolveErr = base::Error("llm: missing required configuration: LLM_API_KEY");
  Request req = csvRequest(dir);
  req.Prompt = "  Which value is the largest?  ";
  auto r = runWithFakes(f, std::move(req));
  ASSERT_TRUE(r->res) << r->res.error().Message();
  EXPECT_EQ(r->res->Track, "visualization");
  EXPECT_TRUE(exists(r->res->ReportPath));
  EXPECT_EQ(r->sink.messagesWith("brief plan phase"),
            std::vector<std::string>{
                "orvinta: brief plan phase skipped: llm: missing required configuration: "
                "LLM_API_KEY (composing the regular report)\n"});
  EXPECT_TRUE(r->res->Outcome.Phases.empty());
}

}  // namespace
}  // namespace orvinta::report
