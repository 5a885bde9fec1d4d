// The report command's pieces: settings, input, the refusal to overwrite
// the input, the result on standard output, the outcome and the opener.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "cli/cli.h"
#include "helpers.h"
#include "report/errors.h"

namespace orvinta::cli {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Appends n copies of s. The settings cases use it to build strings measured in characters rather
// than bytes: 64 copies of a two-byte UTF-8 letter are 64 characters but 128 bytes.
std::string repeatText(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- applyFileSettings ----

struct Effective {
  // Each field holds the value a case expects in the matching eff* member of options; the defaults
  // are what a run with no flags, environment or file should give.
  std::string lang;
  std::string encoding = "auto";
  std::string sysExtra;
  bool open = true;
  // The default expected here is the exeDir that apply sets ("/opt/orv") joined with
  // orvinta-reports, so changing either one means changing the other.
  std::string outDir = "/opt/orv/orvinta-reports";
  // A zero budget means none; the error messages below say "0 disables".
  base::Duration budget{0};
  // Names where the budget came from. Disabling it with an explicit --total-budget 0 still reports
  // "--total-budget", while no budget from any source reports "off".
  std::string source = "off";
};

struct SettingsCase {
  std::string name;
  std::vector<std::string> flags;
  std::map<std::string, std::string> env;
  // An empty optional writes no config file, so the case runs with none at all.
  std::optional<std::string> config;
  std::string error;  // empty: success
  // The exit code expected from exitCodeOf, checked only when error is non-empty; want is checked
  // only when it is empty.
  int code = 0;
  Effective want;
};

// Runs the report command's flags through the real tree, with an action
// that only applies the settings.
class Settings : public ::testing::Test {
 protected:
  // Points HOME and XDG_CONFIG_HOME into the temporary directory so no real user home or config is
  // read, and creates the orvinta config directory so apply can write config.json into it.
  void SetUp() override {
    env_.Set("HOME", home());
    env_.Set("XDG_CONFIG_HOME", dir_ / "config");
    ::mkdir((dir_ / "home").c_str(), 0755);
    ::mkdir((dir_ / "config").c_str(), 0755);
    ::mkdir((dir_ / "config/orvinta").c_str(), 0755);
  }
  // The directory that "~" expands to in these cases, used to turn a HOME prefix in expected
  // out-dirs into a real path.
  std::string home() const { return dir_ / "home"; }

  // Sets the case's environment and file first, because the settings are read while the command
  // runs. Flag parse errors come back from Execute, and errors from applyFileSettings come back
  // through applied. The action itself always succeeds, so Execute's result reflects parsing
  // alone.
  base::Expected<void> apply(options& o, const SettingsCase& c) {
    for (const auto& [k, v] : c.env) env_.Set(k, v);
    if (c.config) writeFile(dir_ / "config/orvinta/config.json", *c.config);
    o.exeDir = "/opt/orv";
    StringWriter out, err;
    o.stdOut = &out;
    o.stdErr = &err;
    auto root = newRootCommand(o);
    std::optional<base::Expected<void>> applied;
    root->SetAction([&](Command& cmd, const std::vector<std::string>&) {
      applied = applyFileSettings(o, cmd);
      return base::Expected<void>{};
    });
    std::vector<std::string> args = c.flags;
    // Supplies the positional argument so parsing reaches the action; the file is never read
    // because the action only applies settings.
    args.push_back("data.csv");
    auto parsed = root->Execute(args, out);
    if (!parsed) return parsed;
    // If parsing succeeded but the action never ran, this reports an error instead of a false
    // success.
    return applied.value_or(base::Unexpected("the action did not run"));
  }

  TempDir dir_;
  EnvGuard env_;
};

// Exit codes in the table: 2 for a flag value that fails validation, 3 for a broken config file or
// environment value, and 1 for a flag that cannot be parsed at all.
TEST_F(Settings, OrderAndPrecedence) {
  const std::string broken = "{not json";
  // 64 two-byte letters pass, and one more fails, so the --lang limit is counted in characters,
  // not bytes.
  const std::string cyr64 = repeatText("ж", 64);
  const std::vector<SettingsCase> cases = {
      {.name = "defaults"},
      {.name = "lang flag over file",
       .flags = {"--lang", "ru"},
       .config = R"({"language": "en"})",
       .want = {.lang = "ru"}},
      {.name = "lang from file", .config = R"({"language": "en"})", .want = {.lang = "en"}},
      {.name = "lang of 64 letters", .flags = {"--lang", cyr64}, .want = {.lang = cyr64}},
      {.name = "lang of 65 letters",
       .flags = {"--lang", cyr64 + "ж"},
       .error = "--lang longer than 64 characters",
       .code = 2},
      {.name = "lang before a broken file",
       .flags = {"--lang", cyr64 + "ж"},
       .config = broken,
       .error = "--lang longer than 64 characters",
       .code = 2},
      {.name = "prompt of 4096 bytes", .flags = {"--prompt", std::string(4096, 'q')}},
      {.name = "prompt of 4097 bytes before a broken file",
       .flags = {"--prompt", std::string(4097, 'q')},
       .config = broken,
       .error = "--prompt longer than 4096 bytes",
       .code = 2},
      {.name = "broken file", .config = broken, .error = "llm: parse ", .code = 3},
      {.name = "encoding trimmed",
       .flags = {"--encoding", " cp1251 "},
       .want = {.encoding = "cp1251"}},
      {.name = "encoding from file",
       .config = R"({"encoding": "koi8-r"})",
       .want = {.encoding = "koi8-r"}},
      {.name = "encoding flag over file",
       .flags = {"--encoding", "cp866"},
       .config = R"({"encoding": "koi8-r"})",
       .want = {.encoding = "cp866"}},
      {.name = "encoding in capitals",
       .flags = {"--encoding", "CP1251"},
       .error = "--encoding: unknown \"CP1251\" (want "
                "auto|utf-8|cp1251|koi8-r|cp866|iso-8859-5|mac-cyrillic)",
       .code = 2},
      {.name = "extra system prompt from file",
       .config = R"({"system_prompt_extra": " be brief "})",
       .want = {.sysExtra = "be brief"}},
      {.name = "file closes the browser", .config = R"({"open": false})", .want = {.open = false}},
      {.name = "explicit --open over the file",
       .flags = {"--open"},
       .config = R"({"open": false})",
       .want = {.open = true}},
      {.name = "explicit --open=false over the file",
       .flags = {"--open=false"},
       .config = R"({"open": true})",
       .want = {.open = false}},
      {.name = "--no-open over --open", .flags = {"--open", "--no-open"}, .want = {.open = false}},
      {.name = "--no-open over the file",
       .flags = {"--no-open"},
       .config = R"({"open": true})",
       .want = {.open = false}},
      {.name = "out-dir with a tilde",
       .flags = {"--out-dir", " ~/reports "},
       .config = R"({"out_dir": "/elsewhere"})",
       .want = {.outDir = "HOME/reports"}},
      {.name = "out_dir of the file",
       .config = R"({"out_dir": "~/r2"})",
       .want = {.outDir = "HOME/r2"}},
      {.name = "tilde with a user name stays",
       .flags = {"--out-dir", "~user/x"},
       .want = {.outDir = "~user/x"}},
      {.name = "budget 0 over the environment",
       .flags = {"--total-budget", "0"},
       .env = {{"LLM_TOTAL_BUDGET", "30m"}},
       .want = {.source = "--total-budget"}},
      {.name = "explicit budget does not read a bad environment",
       .flags = {"--total-budget", "5m"},
       .env = {{"LLM_TOTAL_BUDGET", "soon"}},
       .want = {.budget = 5min, .source = "--total-budget"}},
      {.name = "budget of 1s",
       .flags = {"--total-budget", "1s"},
       .want = {.budget = 1s, .source = "--total-budget"}},
      {.name = "budget of 24h",
       .flags = {"--total-budget", "24h"},
       .want = {.budget = 24h, .source = "--total-budget"}},
      {.name = "budget of half a second",
       .flags = {"--total-budget", "0.5s"},
       .error = "--total-budget out of range [1s, 24h]: 500ms (0 disables)",
       .code = 2},
      {.name = "budget past 24h",
       .flags = {"--total-budget", "24h0m1s"},
       .error = "--total-budget out of range [1s, 24h]: 24h0m1s (0 disables)",
       .code = 2},
      {.name = "budget without a unit",
       .flags = {"--total-budget", "30"},
       .error = "invalid argument \"30\" for \"--total-budget\" flag: time: missing unit in "
                "duration \"30\"",
       .code = 1},
      {.name = "budget from the environment",
       .env = {{"LLM_TOTAL_BUDGET", "30m"}},
       .want = {.budget = 30min, .source = "env"}},
      {.name = "environment switches the budget off", .env = {{"LLM_TOTAL_BUDGET", "0"}}},
      {.name = "budget from the file",
       .config = R"({"total_budget_seconds": 60})",
       .want = {.budget = 60s, .source = "file"}},
      {.name = "bad environment budget",
       .env = {{"LLM_TOTAL_BUDGET", "soon"}},
       .error = "llm: LLM_TOTAL_BUDGET: ",
       .code = 3},
  };
  // apply only adds a config file or LLM_TOTAL_BUDGET when a case sets them, so both are removed
  // first; otherwise one case's file or budget would carry into the next.
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "config/orvinta/config.json").c_str());
    ::unsetenv("LLM_TOTAL_BUDGET");
    // Fresh options for each case, so no eff* value is left over from an earlier case.
    options o;
    auto r = apply(o, c);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // A prefix match, because messages such as the broken-file one continue with parser detail
      // that the table does not pin down.
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
      EXPECT_EQ(exitCodeOf(r.error()), c.code);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    Effective want = c.want;
    // The temporary home is unknown when the table is built, so a HOME prefix is swapped for it.
    // For example, "HOME/reports" becomes home() + "/reports".
    if (want.outDir.starts_with("HOME")) want.outDir = home() + want.outDir.substr(4);
    EXPECT_EQ(o.effLang, want.lang);
    EXPECT_EQ(o.effEncoding, want.encoding);
    EXPECT_EQ(o.effSysExtra, want.sysExtra);
    EXPECT_EQ(o.effOpen, want.open);
    EXPECT_EQ(o.effOutDir, want.outDir);
    EXPECT_EQ(o.effTotalBudget, want.budget);
    EXPECT_EQ(o.budgetSource, want.source);
  }
}

// A command without --open and --total-budget (as replay is): only the file
// and --no-open decide the browser, and the budget always comes from the
// environment or the file.
TEST_F(Settings, ACommandWithoutOpenAndBudgetFlags) {
  options o;
  o.exeDir = "/opt/orv";
  // Built by hand with only --no-open, so applyFileSettings must cope with a command that lacks
  // the --open and --total-budget flags.
  RootCommand cmd("replay", "replay <run-artifact.json>", "Re-render", "");
  cmd.Bool("no-open", &o.noOpen, false, "do not open the report in the browser");
  cmd.SetArgs(Positionals::kExactlyOne);
  std::optional<base::Expected<void>> applied;
  cmd.SetAction([&](Command& c, const std::vector<std::string>&) {
    applied = applyFileSettings(o, c);
    return base::Expected<void>{};
  });
  // With no flag to override them, the file's open:false and 5-second budget must both take
  // effect.
  writeFile(dir_ / "config/orvinta/config.json", R"({"open": false, "total_budget_seconds": 5})");
  StringWriter out;
  ASSERT_TRUE(cmd.Execute({"a.run.json"}, out));
  ASSERT_TRUE(applied && *applied);
  EXPECT_FALSE(o.effOpen);
  EXPECT_EQ(o.effTotalBudget, 5s);
  EXPECT_EQ(o.budgetSource, "file");

  // With no --total-budget flag to take precedence, a bad LLM_TOTAL_BUDGET is read and fails with
  // exit code 3, whereas the root command skips the environment when the flag is given.
  env_.Set("LLM_TOTAL_BUDGET", "soon");
  // Cleared so the result of the first run cannot satisfy the assertions about the second.
  applied.reset();
  RootCommand again("replay", "replay <run-artifact.json>", "Re-render", "");
  again.SetArgs(Positionals::kExactlyOne);
  again.SetAction([&](Command& c, const std::vector<std::string>&) {
    applied = applyFileSettings(o, c);
    return base::Expected<void>{};
  });
  ASSERT_TRUE(again.Execute({"a.run.json"}, out));
  ASSERT_TRUE(applied);
  ASSERT_FALSE(*applied);
  EXPECT_EQ(exitCodeOf(applied->error()), 3);
}

// ---- Steps 8 and 9 of the report command ----

class FailingWriter final : public Writer {
 public:
  // Fails every write, so the tests can check how finishRun reports a failing standard output.
  base::Expected<void> Write(std::string_view) override {
    return base::Unexpected("no space left on device");
  }
};

// Collects standard output, standard error and every path passed to the opener; with openFails the
// opener still records the path but returns an error.
struct Finish {
  StringWriter out, err;
  std::vector<std::string> opened;
  options o;
  explicit Finish(bool openFails = false) {
    o.stdOut = &out;
    o.stdErr = &err;
    o.prog = off(err);
    // The lambda captures this, so a Finish must not be copied or moved after construction, or the
    // opener would record into the old object.
    o.opener = [this, openFails](const std::string& path) -> base::Expected<void> {
      opened.push_back(path);
      if (openFails) return base::Unexpected("exit status 3");
      return {};
    };
  }
};

// A degraded result whose warning holds <, > and &, so the JSON case can check how those
// characters are escaped.
report::Result sampleResult() {
  report::Result res;
  res.ReportPath = "/r/sales-report-20250101-120000.html";
  res.Outcome.Status = "degraded";
  res.Outcome.Track = "visualization";
  res.Outcome.Report = report::OutcomeFile{res.ReportPath, 1234};
  res.Outcome.Exit = report::OutcomeExit{0, "ok"};
  res.Outcome.Warnings = {"a <note> & more"};
  return res;
}

// Three runs: plain output is just the report path, JSON output is the full outcome, and with
// effOpen false the opener is never called.
TEST(FinishRun, PrintsOneLineAndOpens) {
  const report::Result res = sampleResult();
  {
    Finish f;
    ASSERT_TRUE(finishRun(f.o, res));
    EXPECT_EQ(f.out.Text(), res.ReportPath + "\n");
    EXPECT_EQ(f.opened, std::vector<std::string>{res.ReportPath});
    EXPECT_EQ(f.err.Text(), "");
  }
  {
    Finish f;
    f.o.jsonOut = true;
    ASSERT_TRUE(finishRun(f.o, res));
    EXPECT_EQ(f.out.Text(),
              R"({"schema_version":1,"status":"degraded","track":"visualization","report":)"
              R"({"path":"/r/sales-report-20250101-120000.html","bytes":1234},"exit":{"code":0,)"
              R"("reason":"ok"},"warnings":["a \u003cnote\u003e \u0026 more"]})"
              "\n");
    EXPECT_EQ(f.opened, std::vector<std::string>{res.ReportPath});
  }
  {
    Finish f;
    f.o.effOpen = false;
    ASSERT_TRUE(finishRun(f.o, res));
    EXPECT_TRUE(f.opened.empty());
  }
}

// A failing opener leaves finishRun successful. Its error reaches standard error only when debug
// is set, formatted as "orvinta: open <path>: <error>".
TEST(FinishRun, AFailingOpenerIsNoError) {
  const report::Result res = sampleResult();
  {
    Finish f(true);
    auto r = finishRun(f.o, res);
    ASSERT_TRUE(r);
    EXPECT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.err.Text(), "");
  }
  {
    Finish f(true);
    f.o.debug = true;
    ASSERT_TRUE(finishRun(f.o, res));
    EXPECT_EQ(f.err.Text(), "orvinta: open " + res.ReportPath + ": exit status 3\n");
  }
}

// In both output modes a failed write gives exit code 5 and a message naming what was written. The
// opener is never called, so the write comes before the browser is opened.
TEST(FinishRun, AFailingStandardOutputIsAWriteError) {
  const report::Result res = sampleResult();
  for (bool json : {false, true}) {
    Finish f;
    FailingWriter bad;
    f.o.stdOut = &bad;
    f.o.jsonOut = json;
    auto r = finishRun(f.o, res);
    ASSERT_FALSE(r);
    EXPECT_EQ(exitCodeOf(r.error()), 5);
    EXPECT_EQ(r.error().Message(),
              std::string(json ? "write stdout outcome: " : "write stdout path: ") +
                  "no space left on device");
    EXPECT_TRUE(f.opened.empty());
  }
}

// ---- The outcome of a failure ----

TEST(Outcome, FailureOutcomes) {
  StringWriter out;
  options o;
  o.stdOut = &out;
  // With deep unset the track is visualization, and exit code 2 is reported with the reason
  // "input". The report entry is left out because there is none.
  printFailureOutcome(o, fail(2, "open x.csv: no such file or directory"));
  EXPECT_EQ(out.Text(),
            "{\"schema_version\":1,\"status\":\"failed\",\"track\":\"visualization\",\"exit\":{"
            "\"code\":2,\"reason\":\"input\"}}\n");

  StringWriter out2;
  o.stdOut = &out2;
  // With deep set the track becomes analysis. A plain error with no code maps to code 1 and the
  // reason "generic".
  o.deep = true;
  printFailureOutcome(o, base::Error("plain"));
  EXPECT_EQ(out2.Text(),
            "{\"schema_version\":1,\"status\":\"failed\",\"track\":\"analysis\",\"exit\":{"
            "\"code\":1,\"reason\":\"generic\"}}\n");

  // A run's own outcome wins.
  StringWriter out3;
  o.stdOut = &out3;
  report::RunOutcome ran;
  ran.Status = "failed";
  ran.Track = "brief";
  ran.Exit = report::OutcomeExit{4, "llm-failed"};
  // The run outcome attached by MakeFailure is still found after a prefix is wrapped around the
  // error, and its track, code and reason replace the ones that would be derived.
  printFailureOutcome(o, base::WithPrefix("wrapped: ", report::MakeFailure(fail(4, "x"), ran)));
  EXPECT_EQ(out3.Text(),
            "{\"schema_version\":1,\"status\":\"failed\",\"track\":\"brief\",\"exit\":{\"code\":"
            "4,\"reason\":\"llm-failed\"}}\n");
}

// A type with a single double field, so mustJSON can be given a NaN that cannot be marshaled.
struct WithDouble {
  double X = 0;
};
// Registers the JSON field "x" for WithDouble with jsonx.
constexpr auto JSONFields(jsonx::Tag<WithDouble>) {
  return jsonx::Fields(jsonx::Field("x", &WithDouble::X));
}

TEST(Outcome, MustJSONFallsBack) {
  EXPECT_EQ(mustJSON(WithDouble{1.5}), R"({"x":1.5})");
  // When marshaling fails, mustJSON does not fail. It returns a generic failure outcome whose only
  // warning carries the marshal error.
  EXPECT_EQ(mustJSON(WithDouble{std::nan("")}),
            R"({"schema_version":1,"status":"failed","exit":{"code":1,"reason":"generic"},)"
            R"("warnings":["outcome marshal failed: json: unsupported value: NaN"]})");
}

// ---- Paths and the opener ----

TEST(Paths, ExpandHome) {
  EnvGuard env;
  env.Set("HOME", "/home/u");
  struct Case {
    std::string in, out;
  };
  // Only a bare "~" or a "~/" prefix is expanded, and the result is cleaned: "~/a/../b/" gives
  // "/home/u/b". A backslash is not a separator, "~user" and a "~" inside a path stay as they are,
  // and empty stays empty.
  const Case cases[] = {
      {"~", "/home/u"},
      {"~/reports", "/home/u/reports"},
      {"~/a/../b/", "/home/u/b"},
      {"~\\x", "/home/u/\\x"},
      {"~user/x", "~user/x"},
      {"a/~/b", "a/~/b"},
      {"", ""},
      {"/abs", "/abs"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandHome(c.in), c.out) << c.in;
}

TEST(Paths, ExecutableDir) {
  char buf[4096];
  // readlink does not add a terminating NUL, so its returned length builds the string; one byte of
  // the buffer is held back.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  std::string self(buf, static_cast<size_t>(n));
  // The expected directory is the executable's path up to its last slash.
  EXPECT_EQ(executableDir(), self.substr(0, self.rfind('/')));
}

TEST(Opener, Commands) {
  // A path with a space reaches xdg-open as one unquoted argument. On Windows the launcher is
  // given an absolute path built from the current directory.
  auto xdg = openBrowserCmd("linux", "r/a b.html");
  ASSERT_TRUE(xdg);
  EXPECT_EQ(xdg->program, "xdg-open");
  EXPECT_EQ(xdg->args, std::vector<std::string>{"r/a b.html"});
  auto mac = openBrowserCmd("darwin", "r/a.html");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->program, "open");
  EXPECT_EQ(mac->args, std::vector<std::string>{"r/a.html"});
  auto win = openBrowserCmd("windows", "r/a.html");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->program, "rundll32");
  ASSERT_EQ(win->args.size(), 2u);
  EXPECT_EQ(win->args[0], "url.dll,FileProtocolHandler");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(win->args[1], std::string(cwd) + "/r/a.html");
}

// The launcher runs with no shell: the path reaches it as one argument,
// whatever it holds, and it is awaited.
TEST(Opener, RunsTheLauncherDirectly) {
  TempDir dir;
  EnvGuard env;
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath != nullptr ? oldPath : "";
  ::mkdir((dir / "bin").c_str(), 0755);
  // A fake xdg-open. It sleeps 0.2 s, so the log exists only if openBrowser waits for it; it
  // writes its argument count and arguments, each followed by "|", and exits with OPEN_EXIT, or 0
  // when that is unset.
  writeFile(dir / "bin/xdg-open",
            "#!/bin/sh\nsleep 0.2\nprintf '%s|' \"$#\" \"$@\" > \"$OPEN_LOG\"\n"
            "exit \"${OPEN_EXIT:-0}\"\n");
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  ::setenv("PATH", ((dir / "bin") + ":" + savedPath).c_str(), 1);
  env.Set("OPEN_LOG", dir / "log");

  // The path holds a space, a command substitution and a semicolon. A log of "1|<path>|" proves it
  // arrived as one argument, and the missing file proves no shell ran the substitution.
  const std::string tricky = dir / "a b $(touch pwned) ;x.html";
  auto r = openBrowser(tricky);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readFile(dir / "log"), "1|" + tricky + "|");
  EXPECT_FALSE(testing::exists(dir / "pwned"));

  // A non-zero exit of the launcher becomes an error with the message "exit status 3".
  env.Set("OPEN_EXIT", "3");
  r = openBrowser("x.html");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 3");

  ::setenv("PATH", (dir / "nothing").c_str(), 1);
  r = openBrowser("x.html");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: \"xdg-open\": no such file or directory");
  ::setenv("PATH", savedPath.c_str(), 1);
}

// ---- Input ----

TEST(Input, FilesAndStandardInput) {
  TempDir dir;
  ::mkdir((dir / "data").c_str(), 0755);
  writeFile(dir / "data/sales.csv", "a,b\n1,2\n");
  options o;
  auto in = readInput(o, dir / "data/sales.csv");
  ASSERT_TRUE(in) << in.error().Message();
  // A named file yields its base name and a file id; standard input below yields neither.
  EXPECT_EQ(*in->data, "a,b\n1,2\n");
  EXPECT_EQ(in->name, "sales.csv");
  EXPECT_TRUE(in->id.has_value());

  // A big file comes whole, in one buffer.
  std::string big(size_t{9} << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  writeFile(dir / "big.csv", big);
  in = readInput(o, dir / "big.csv");
  ASSERT_TRUE(in);
  EXPECT_TRUE(*in->data == big);

  // Standard input: a pipe, no name.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 500000 bytes is more than a Linux pipe buffers by default (64 KiB), so the writes run on
  // another thread while readInput drains the pipe; closing the write end gives the reader its end
  // of file.
  std::thread writer([&] {
    std::string chunk(100000, 'p');
    for (int i = 0; i < 5; ++i) (void)!::write(fds[1], chunk.data(), chunk.size());
    ::close(fds[1]);
  });
  o.stdIn = fds[0];
  in = readInput(o, "-");
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data->size(), 500000u);
  EXPECT_EQ(in->name, "");
  EXPECT_FALSE(in->id.has_value());

  struct Case {
    std::string arg;
    int stdinFd;
    std::string error;
  };
  const std::string notAFile =
      ": not a regular file \u2014 pass a data file, or - to read the data from standard input";
  // Opening a directory read-only succeeds, but reading from it fails, which gives the "is a
  // directory" case for standard input.
  int dirFd = ::open(dir.path().c_str(), O_RDONLY);
  const Case failures[] = {
      {dir / "missing.csv", 0, "open " + (dir / "missing.csv") + ": no such file or directory"},
      {dir.path(), 0, "read " + dir.path() + notAFile},
      {"/dev/zero", 0, "read /dev/zero" + notAFile},
      {"-", dirFd, "read stdin: is a directory"},
  };
  for (const Case& c : failures) {
    o.stdIn = c.stdinFd;
    auto r = readInput(o, c.arg);
    ASSERT_FALSE(r) << c.arg;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  ::close(dirFd);
}

// Input over the bound is refused with its size: a file by its status before
// it is read, standard input once one byte past the bound arrives, however
// much more would follow.
TEST(Input, TheBound) {
  constexpr size_t kBound = 1000;
  const std::string over =
      " bytes, over the input limit of 1000 bytes \u2014 split the data into smaller files";
  TempDir dir;
  writeFile(dir / "at.csv", std::string(kBound, 'a'));
  writeFile(dir / "over.csv", std::string(kBound + 1, 'a'));
  options o;
  // The third argument overrides the input bound; a file of exactly 1000 bytes is accepted whole.
  auto in = readInput(o, dir / "at.csv", kBound);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->data->size(), kBound);
  in = readInput(o, dir / "over.csv", kBound);
  ASSERT_FALSE(in);
  // A file is measured by its status before reading, so the message reports its exact size, 1001.
  EXPECT_EQ(in.error().Message(), "read " + (dir / "over.csv") + ": 1001" + over);

  // Standard input from a file: by its status too.
  int fd = ::open((dir / "over.csv").c_str(), O_RDONLY);
  // Standard input redirected from a regular file is measured by its status in the same way and
  // reports 1001 too.
  o.stdIn = fd;
  in = readInput(o, "-", kBound);
  ::close(fd);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "read stdin: 1001" + over);

  // A stream of exactly the bound, and an endless one (its writer gives up
  // after 64 MiB, so a reader without a bound fails instead of hanging).
  for (bool endless : {false, true}) {
    int fds[2];
    // A socket rather than a pipe, so send can take MSG_NOSIGNAL and the writer gets an error
    // instead of SIGPIPE once the reader has closed its end.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread writer([&] {
      const std::string chunk(endless ? 65536 : kBound, 's');
      size_t sent = 0;
      do {
        ssize_t n = ::send(fds[1], chunk.data(), chunk.size(), MSG_NOSIGNAL);
        // The writer stops when send fails, which happens after readInput gives up and fds[0] is
        // closed.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      } while (endless && sent < (size_t{64} << 20));
      ::shutdown(fds[1], SHUT_WR);
    });
    o.stdIn = fds[0];
    in = readInput(o, "-", kBound);
    ::close(fds[0]);
    // fds[0] is closed before joining; otherwise the endless writer would block on a full socket
    // buffer that nobody reads.
    writer.join();
    ::close(fds[1]);
    if (!endless) {
      ASSERT_TRUE(in) << in.error().Message();
      EXPECT_EQ(in->data->size(), kBound);
      continue;
    }
    ASSERT_FALSE(in);
    // A stream's total size is unknown, so the message says "more than 1000 bytes" rather than
    // giving a number.
    EXPECT_EQ(in.error().Message(),
              "read stdin: more than 1000 bytes, over the input limit \u2014 split the data into "
              "smaller files");
  }
}

TEST(Input, TheReportMustNotReplaceTheInput) {
  TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0755);
  writeFile(dir / "data.csv", "a\n1\n");
  writeFile(dir / "other.html", "x");
  // A hard link shares the input's inode under an .html name, so only an identity check, not a
  // name check, can catch it.
  ASSERT_EQ(::link((dir / "data.csv").c_str(), (dir / "hard.html").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "data.csv").c_str(), (dir / "soft.html").c_str()), 0);
  // A hard link named as page.html's run artifact, so writing page.html would touch the input
  // through that artifact.
  ASSERT_EQ(::link((dir / "data.csv").c_str(), (dir / "page.run.json").c_str()), 0);
  struct stat st;
  ASSERT_EQ(::stat((dir / "data.csv").c_str(), &st), 0);
  // The input is identified by device and inode, the same pair stat reports for every hard link to
  // it.
  const fileID in{st.st_dev, st.st_ino};

  struct Case {
    std::string out;
    bool noArtifact;
    std::string error;
  };
  // An empty out passes. With an artifact enabled, page.html fails because the artifact would be
  // written over the input; with it disabled, it fails because a stale artifact would be removed.
  // soft.html fails even with no artifact, through its link target.
  const Case cases[] = {
      {"", false, ""},
      {dir / "other.html", false, ""},
      {dir / "new.html", false, ""},
      {dir / "data.csv", false, "is the input file"},
      {dir / "sub/../data.csv", false, "is the input file"},
      {dir / "hard.html", false, "is the input file"},
      {dir / "soft.html", true, "is the input file"},
      {dir / "page.html", false,
       "would write its run artifact " + (dir / "page.run.json") + " over the input file"},
      {dir / "page.html", true,
       "would remove " + (dir / "page.run.json") +
           " beside it as a stale run artifact, and that is the input file"},
      {dir / "other.html", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    options o;
    o.out = c.out;
    o.noRunArtifact = c.noArtifact;
    auto r = checkOutIsNotInput(o, in);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    // The message is checked only for the part that matters and for the " — " before its hint;
    // every such refusal has exit code 2.
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find(" \u2014 "), std::string::npos);
    EXPECT_EQ(exitCodeOf(r.error()), 2);
  }
}

// A command whose work throws (a failed allocation inside a parallel loop)
// ends with exit code 1 and one line on standard error, at any thread
// count, instead of ending the process.
TEST(ExecuteRoot, AThrowingRunIsAnInternalError) {
  TempDir dir;
  const std::string csv = dir / "t.csv";
  writeFile(csv, "region,sales\nA,1\nB,2\nC,3\n");
  EnvGuard env;
  env.Set("HOME", dir / "home");
  env.Set("XDG_CONFIG_HOME", dir / "config");
  for (size_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    // One thread covers the serial path, and two or eight cover failures raised on worker threads.
    base::ScopedThreadCount count(threads);
    base::ScopedLoopFailure failure;
    options o = newOptions();
    StringWriter stdOut, stdErr;
    o.stdOut = &stdOut;
    o.stdErr = &stdErr;
    auto root = newRootCommand(o);
    auto done = executeRoot(o, *root, {"--no-llm", "--no-open", "--out", dir / "t.html", csv});
    o.prog.reset();
    ASSERT_FALSE(done);
    EXPECT_EQ(exitCodeOf(done.error()), 1);
    // The failure is reduced to one line on standard error; standard output stays empty, with no
    // outcome line.
    EXPECT_EQ(stdErr.Text(), "orvinta: out of memory\n");
    EXPECT_EQ(stdOut.Text(), "");
    // No report file is left behind by the failed run.
    EXPECT_FALSE(testing::exists(dir / "t.html"));
  }
}

TEST(Version, Text) {
  EXPECT_EQ(buildVersionNumber(), "v0.61.2");
  // The commit is appended in parentheses only when the build records one; otherwise the version
  // is the bare number.
  if (buildCommit().empty()) {
    EXPECT_EQ(buildVersion(), "v0.61.2");
  } else {
    EXPECT_EQ(buildVersion(), "v0.61.2 (commit " + std::string(buildCommit()) + ")");
  }
}

}  // namespace
}  // namespace orvinta::cli
