// The report command: settings, input, the run and what it prints.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include "base/file.h"
#include "base/fs.h"
#include "base/parallel.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli/cli.h"
#include "llm/settings.h"
#include "parser/parser.h"
#include "report/outfile.h"

namespace orvinta::cli {

namespace {

constexpr std::string_view kRootUsage = "orvinta [flags] <data-file | ->";
constexpr std::string_view kRootShort =
    "Turn tabular data into a self-contained HTML report with a chart";
constexpr std::string_view kBudgetSourceFlag = "--total-budget";
constexpr std::string_view kBudgetOff = "off";

std::string encodingList() {
  std::string out = "auto";
  for (std::string_view e : parser::Encodings()) {
    out += '|';
    out += e;
  }
  return out;
}

// The last element of a path, as a base name: trailing separators dropped,
// "/" for a path of separators only, "." for an empty one.
std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<fileID> regularFileID(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fileID{st.st_dev, st.st_ino};
}

std::optional<fileID> pathID(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileID{st.st_dev, st.st_ino};
}

// The whole file at path, with the system's error worded for the path.
base::Expected<std::string> readPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
  auto data = base::ReadAll(fd);
  ::close(fd);
  if (!data) {
    return base::Unexpected(
        base::PathError("read", path, data.error().As<base::FileReadError>()->Errno));
  }
  return data;
}

// The refusal of input over the bound, with its size where its status gave
// one.
std::string overInputLimit(std::string_view what, const base::FileReadError& f, size_t maxBytes) {
  std::string text = "read " + std::string(what) + ": ";
  if (f.Size >= 0) {
    text += std::to_string(f.Size) + " bytes, over the input limit of " + std::to_string(maxBytes) +
            " bytes";
  } else {
    text += "more than " + std::to_string(maxBytes) + " bytes, over the input limit";
  }
  return text + " \u2014 split the data into smaller files";
}

// The data file at path: a regular file of at most maxBytes, with the
// system's error worded for the path. A large file is mapped, not copied; a
// truncation of it during the run then ends the program with exit code 2 and
// a message instead of a crash.
base::Expected<base::SharedBytes> readDataFile(const std::string& path, size_t maxBytes,
                                               std::optional<fileID>* id) {
  struct stat st {};
  auto data = base::ReadRegularFileShared(path, maxBytes, &st);
  if (data) {
    *id = fileID{st.st_dev, st.st_ino};
    base::ExitOnVanishedPages("orvinta: read " + path +
                                  ": the file was cut short while it was being read \u2014 run "
                                  "again once nothing writes to it\n",
                              report::kExitInput);
    return data;
  }
  const auto* f = data.error().As<base::FileReadError>();
  if (f == nullptr) return base::Unexpected(data.error());
  if (f->NotRegular) {
    return base::Unexpected("read " + path +
                            ": not a regular file \u2014 pass a data file, or - to read the data "
                            "from standard input");
  }
  if (f->TooLarge) return base::Unexpected(overInputLimit(path, *f, maxBytes));
  // The status taken before the open belongs to opening the file.
  return base::Unexpected(base::PathError(f->Op == "read" ? "read" : "open", path, f->Errno));
}

}  // namespace

// ---- The record and the tree ----

std::string buildVersion() {
  std::string v(buildVersionNumber());
  if (!buildCommit().empty()) v += " (commit " + std::string(buildCommit()) + ")";
  return v;
}

options newOptions() {
  static FdWriter out(STDOUT_FILENO);
  static FdWriter err(STDERR_FILENO);
  options o;
  o.effOpen = true;
  o.exeDir = executableDir();
  o.stdIn = STDIN_FILENO;
  o.stdOut = &out;
  o.stdErr = &err;
  o.opener = openBrowser;
  return o;
}

std::unique_ptr<RootCommand> newRootCommand(options& o) {
  auto root = std::make_unique<RootCommand>("orvinta", kRootUsage, kRootShort,
                                            "orvinta version " + buildVersion());
  RootCommand& r = *root;
  r.Text("out", &o.out, "",
         "write the report to this exact FILE (no timestamp added; default: "
         "<out-dir>/<data-name>-<report|analysis>-<timestamp>.html)");
  r.Text("out-dir", &o.outDir, "",
         "directory for auto-named reports (default: orvinta-reports folder next to the binary; "
         "config out_dir; leading ~ allowed)");
  r.Bool("open", &o.open, true, "open the report in the default browser (default true)");
  r.Bool("no-open", &o.noOpen, false, "do not open the report in the browser");
  r.Bool("no-llm", &o.noLLM, false, "pick the chart heuristically, no LLM call");
  r.Bool("deep", &o.deep, false,
         "full autonomous analysis track: domain passport, analysis plan, findings, "
         "confidence-marked conclusions (4 LLM calls)");
  r.Text("format", &o.format, "",
         "input format: csv|json|md|yaml|toml (default: detect from name/content)");
  r.Text("encoding", &o.encoding, "",
         "text encoding of non-UTF-8 input: "
         "auto|utf-8|cp1251|koi8-r|cp866|iso-8859-5|mac-cyrillic (default: auto-detect; config "
         "encoding)");
  r.Text("title", &o.title, "", "report title (overrides the spec title)");
  r.Bool("no-progress", &o.noProgress, false, "do not show pipeline progress in stderr");
  r.Bool("debug", &o.debug, false,
         "print diagnostics to stderr: LLM payload sizes, retry/validation details, budget and "
         "context-risk warnings, degradation causes");
  r.Text("lang", &o.lang, "",
         "language of the report text the LLM writes (a code like ru or a name like Russian; "
         "default: the language of the data)");
  r.Text("prompt", &o.prompt, "",
         "the reader's question about the data: on tabular input the model plans a focused "
         "report around it (1 LLM call, brief-plan phase; on failure falls back to the regular "
         "report)");
  r.Text("plan", &o.planFile, "",
         "path to an authored brief plan JSON (ADR-0040): builds the page from the plan with 0 "
         "LLM calls \u2014 question, hero answer and blocks; incompatible with --deep and text "
         "input");
  r.Text("meta", &o.metaFile, "",
         "path to a JSON file of column metadata (roles, units, weights, observation unit) that "
         "overrides the built-in column heuristics; strict: unknown columns, datasets or roles "
         "fail the run");
  r.Bool("no-run-artifact", &o.noRunArtifact, false,
         "do not write the .run.json sidecar (plan, registry, phase journal) next to the report; "
         "replay needs it");
  r.Bool("json", &o.jsonOut, false,
         "print a machine-readable run summary as a single JSON object to stdout instead of the "
         "report path (phases, usage, registry counters, degradations; exit codes unchanged)");
  r.Duration("total-budget", &o.totalBudget, base::Duration(0),
             "total budget of ALL LLM phases of this run (e.g. 30m, 1h; default off; env "
             "LLM_TOTAL_BUDGET / config total_budget_seconds); on exhaustion the run degrades "
             "honestly instead of hanging");
  r.SetArgs(Positionals::kExactlyOne);
  r.SetAction(
      [&o](Command& cmd, const std::vector<std::string>& args) { return run(o, cmd, args); });
  newLLMCommand(o, r);
  newReplayCommand(o, r);
  newMCPCommand(o, r);
  return root;
}

// A mistyped thread count would otherwise fall back to every core in
// silence, and a run meant to be compared at one thread would not be.
base::Expected<void> checkThreadSetting() {
  const char* set = std::getenv(std::string(base::kThreadsEnv).c_str());
  if (set == nullptr) return {};
  auto count = base::ParseThreadCount(set);
  if (!count) return base::Unexpected(fail(report::kExitInput, count.error().Message()));
  return {};
}

namespace {

// The error of a command that threw, for the exception in flight: a failed
// allocation (a table too large for the machine, most likely) or a fault
// of the program, both internal.
base::Error thrownError() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return fail(report::kExitGeneric, "out of memory");
  } catch (const std::exception& e) {
    return fail(report::kExitGeneric, std::string("internal error: ") + e.what());
  } catch (...) {
    return fail(report::kExitGeneric, "internal error: unknown exception");
  }
}

}  // namespace

base::Expected<void> executeRoot(options& o, RootCommand& root,
                                 const std::vector<std::string>& args) {
  auto done = checkThreadSetting();
  if (done) {
    try {
      done = root.Execute(args, *o.stdOut);
    } catch (...) {
      done = base::Unexpected(thrownError());
    }
  }
  if (!done) {
    (void)o.stdErr->Write("orvinta: " + done.error().Message() + "\n");
    if (o.jsonOut) printFailureOutcome(o, done.error());
  }
  return done;
}

// ---- Settings ----

base::Expected<void> applyFileSettings(options& o, const Command& cmd) {
  if (base::RuneCount(o.lang) > kMaxLangChars) {
    return base::Unexpected(fail(
        report::kExitInput, "--lang longer than " + std::to_string(kMaxLangChars) + " characters"));
  }
  if (o.prompt.size() > kMaxPromptBytes) {
    return base::Unexpected(fail(
        report::kExitInput, "--prompt longer than " + std::to_string(kMaxPromptBytes) + " bytes"));
  }
  auto file = llm::ReadFileSettings();
  if (!file) {
    return base::Unexpected(
        failCause(report::kExitLLMConfig, file.error(), file.error().Message()));
  }

  o.effLang = !o.lang.empty() ? o.lang : file->Language;

  if (!o.encoding.empty()) {
    o.effEncoding = std::string(base::TrimSpace(o.encoding));
  } else if (!file->Encoding.empty()) {
    o.effEncoding = file->Encoding;
  } else {
    o.effEncoding = "auto";
  }
  if (!parser::ValidEncoding(o.effEncoding)) {
    return base::Unexpected(fail(
        report::kExitInput,
        "--encoding: unknown " + base::Quote(o.effEncoding) + " (want " + encodingList() + ")"));
  }

  o.effSysExtra = file->SystemPromptExtra;

  o.effOpen = true;
  if (file->Open) o.effOpen = *file->Open;
  if (cmd.Changed("open")) o.effOpen = o.open;
  if (o.noOpen) o.effOpen = false;

  if (std::string_view dir = base::TrimSpace(o.outDir); !dir.empty()) {
    o.effOutDir = expandHome(dir);
  } else if (std::string_view fdir = base::TrimSpace(file->OutDir); !fdir.empty()) {
    o.effOutDir = expandHome(fdir);
  } else {
    if (o.exeDir.empty()) o.exeDir = executableDir();
    o.effOutDir = base::JoinPath(o.exeDir, kReportsFolder);
  }

  if (cmd.Changed("total-budget")) {
    const base::Duration b = o.totalBudget;
    if (b != base::Duration(0) && (b < kMinTotalBudget || b > kMaxTotalBudget)) {
      return base::Unexpected(fail(
          report::kExitInput,
          "--total-budget out of range [1s, 24h]: " + base::FormatDuration(b) + " (0 disables)"));
    }
    o.effTotalBudget = b;
    o.budgetSource = std::string(kBudgetSourceFlag);
  } else {
    auto budget = llm::TotalBudgetFromSources();
    if (!budget) {
      return base::Unexpected(
          failCause(report::kExitLLMConfig, budget.error(), budget.error().Message()));
    }
    o.effTotalBudget = budget->Budget;
    o.budgetSource = budget->Budget != base::Duration(0) ? budget->Source : std::string(kBudgetOff);
  }
  return {};
}

// ---- Input ----

base::Expected<input> readInput(const options& o, const std::string& arg, size_t maxBytes) {
  input in;
  if (arg == "-") {
    in.id = regularFileID(o.stdIn);
    auto data = base::ReadBounded(o.stdIn, maxBytes);
    if (!data) {
      const auto* f = data.error().As<base::FileReadError>();
      if (f != nullptr && f->TooLarge) {
        return base::Unexpected(overInputLimit("stdin", *f, maxBytes));
      }
      return base::Unexpected(base::WithPrefix("read stdin: ", data.error()));
    }
    in.data = base::ShareString(std::move(*data));
    return in;
  }
  ORVINTA_ASSIGN_OR_RETURN(in.data, readDataFile(arg, maxBytes, &in.id));
  in.name = pathBase(arg);
  return in;
}

base::Expected<void> checkOutIsNotInput(const options& o, const fileID& in) {
  if (o.out.empty()) return {};
  if (pathID(o.out) == in) {
    return base::Unexpected(
        fail(report::kExitInput, "--out " + o.out +
                                     " is the input file \u2014 choose another path for the "
                                     "report"));
  }
  const std::string sidecar = report::SidecarPath(o.out);
  if (pathID(sidecar) != in) return {};
  if (o.noRunArtifact) {
    return base::Unexpected(
        fail(report::kExitInput, "--out " + o.out + " would remove " + sidecar +
                                     " beside it as a stale run artifact, and that is the input "
                                     "file \u2014 choose another path for the report"));
  }
  return base::Unexpected(
      fail(report::kExitInput, "--out " + o.out + " would write its run artifact " + sidecar +
                                   " over the input file \u2014 choose another path for the "
                                   "report, or pass --no-run-artifact"));
}

base::Expected<plan::Brief> loadBriefPlan(const options& o) {
  ORVINTA_ASSIGN_OR_RETURN(std::string doc, readPath(o.planFile));
  if (!plan::DetectBrief(doc)) {
    return base::Unexpected("--plan: " + o.planFile +
                            " is not a brief plan (no \"brief_version\" marker; .run.json "
                            "artifacts go through the replay command)");
  }
  auto brief = plan::ParseBrief(doc);
  if (!brief) return base::Unexpected(base::WithPrefix("--plan: ", brief.error()));
  if (auto ok = plan::ValidateBriefStructure(*brief); !ok) {
    return base::Unexpected(base::WithPrefix("--plan: ", ok.error()));
  }
  return std::move(*brief);
}

// ---- The report command ----

base::Expected<void> run(options& o, Command& cmd, const std::vector<std::string>& args) {
  // The display draws on standard error unless --no-progress is given.
  o.prog = o.noProgress ? off(*o.stdErr) : newProgress(*o.stdErr);
  progress& prog = *o.prog;

  // Flags over the configuration file, the environment and the defaults.
  ORVINTA_RETURN_IF_ERROR(applyFileSettings(o, cmd));

  // The input, under the stage the run closes; the report must not land on it.
  prog.Start(kStageRead);
  auto in = readInput(o, args.front());
  if (!in) {
    prog.Fail();
    return base::Unexpected(failCause(report::kExitInput, in.error(), in.error().Message()));
  }
  if (in->id) {
    if (auto ok = checkOutIsNotInput(o, *in->id); !ok) {
      prog.Fail();
      return base::Unexpected(ok.error());
    }
  }

  // An authored brief plan leaves the model out: --deep is refused, --prompt and
  // --no-llm are only warned about.
  std::optional<plan::Brief> brief;
  if (!o.planFile.empty()) {
    auto b = loadBriefPlan(o);
    if (!b) {
      prog.Fail();
      return base::Unexpected(failCause(report::kExitInput, b.error(), b.error().Message()));
    }
    if (o.deep) {
      prog.Fail();
      return base::Unexpected(
          fail(report::kExitInput,
               "--plan builds the page from the authored brief without LLM \u2014 drop --deep"));
    }
    if (!o.prompt.empty()) {
      (void)o.stdErr->Write(
          "orvinta: --prompt is ignored with --plan (the plan carries the question)\n");
    }
    if (o.noLLM) {
      (void)o.stdErr->Write(
          "orvinta: --no-llm is redundant with --plan (0 LLM calls either way)\n");
    }
    brief = std::move(*b);
  }

  // Everything the run needs, in one request.
  report::Request req;
  req.SharedData = std::move(in->data);
  req.Name = std::move(in->name);
  req.Deep = o.deep;
  req.NoLLM = o.noLLM;
  req.Title = o.title;
  req.Lang = o.effLang;
  req.SystemPromptExtra = o.effSysExtra;
  req.Prompt = o.prompt;
  req.Brief = std::move(brief);
  req.Encoding = o.effEncoding;
  if (!o.format.empty()) req.Format = base::ToLowerText(o.format);
  req.MetaPath = o.metaFile;
  req.Out = o.out;
  req.OutDir = o.effOutDir;
  req.NoRunArtifact = o.noRunArtifact;
  req.TotalBudget = o.effTotalBudget;
  req.BudgetSource = o.budgetSource;
  req.Version = std::string(buildVersionNumber());
  req.Commit = std::string(buildCommit());

  // The run closes the stage it was handed, also when it fails.
  report::Runner runner{.Progress = &prog, .Debug = o.debug};
  ORVINTA_ASSIGN_OR_RETURN(report::Result res,
                           runner.Run(base::Context::Background(), std::move(req)));

  return finishRun(o, res);
}

base::Expected<void> finishRun(options& o, const report::Result& res) {
  if (o.jsonOut) {
    if (auto ok = printOutcomeJSON(o, res.Outcome); !ok) {
      return base::Unexpected(failCause(report::kExitWrite, ok.error(),
                                        "write stdout outcome: " + ok.error().Message()));
    }
  } else if (auto ok = o.stdOut->Write(res.ReportPath + "\n"); !ok) {
    return base::Unexpected(
        failCause(report::kExitWrite, ok.error(), "write stdout path: " + ok.error().Message()));
  }
  if (o.effOpen && o.opener) {
    auto opened = o.opener(res.ReportPath);
    if (!opened && o.debug) {
      std::string line = "orvinta: open " + res.ReportPath + ": " + opened.error().Message() + "\n";
      if (o.prog) {
        o.prog->Message(line);
      } else {
        (void)o.stdErr->Write(line);
      }
    }
  }
  return {};
}

// ---- The outcome on standard output ----

std::string mustJSONFallback(std::string_view reason) {
  std::string warning = "outcome marshal failed: " + std::string(reason);
  jsonx::Writer w;
  w.BeginObject();
  w.Key("schema_version");
  w.Int(report::kOutcomeSchemaVersion);
  w.Key("status");
  w.String("failed");
  w.Key("exit");
  w.BeginObject();
  w.Key("code");
  w.Int(report::kExitGeneric);
  w.Key("reason");
  w.String(report::ExitReason(report::kExitGeneric));
  w.EndObject();
  w.Key("warnings");
  w.BeginArray();
  w.String(warning);
  w.EndArray();
  w.EndObject();
  auto text = std::move(w).Finish();
  if (text) return std::move(*text);
  return R"({"schema_version":1,"status":"failed","exit":{"code":1,"reason":"generic"},)"
         R"("warnings":["marshal error"]})";
}

base::Expected<void> printOutcomeJSON(const options& o, const report::RunOutcome& outcome) {
  return o.stdOut->Write(mustJSON(outcome) + "\n");
}

void printFailureOutcome(const options& o, const base::Error& err) {
  if (const report::Failure* f = report::FailureOf(err)) {
    (void)printOutcomeJSON(o, f->Outcome);
    return;
  }
  report::RunOutcome minimal;
  minimal.Status = "failed";
  minimal.Track = o.deep ? "analysis" : "visualization";
  const int code = report::ExitCodeOf(err);
  minimal.Exit = report::OutcomeExit{code, std::string(report::ExitReason(code))};
  (void)printOutcomeJSON(o, minimal);
}

// ---- Paths ----

std::string executableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return ".";
  buf.resize(static_cast<size_t>(n));
  return base::PathDir(buf);
}

std::string expandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/") && !path.starts_with("~\\")) {
    return std::string(path);
  }
  auto home = base::HomeFolder();
  if (!home) return std::string(path);
  if (path == "~") return *home;
  return base::JoinPath(*home, path.substr(1));
}

// ---- Exit errors ----

base::Error fail(int code, std::string msg) { return report::Fail(code, std::move(msg)); }

base::Error failCause(int code, base::Error cause, std::string msg) {
  return report::FailCause(code, std::move(cause), std::move(msg));
}

int exitCodeOf(const base::Error& err) noexcept { return report::ExitCodeOf(err); }

}  // namespace orvinta::cli
