#pragma once

// The command line of orvinta: the report command at the root
// (`orvinta [flags] <data-file | ->`) with the subcommands `llm test`,
// `replay` and `mcp serve`.
//
// One process runs one command. main builds the shared options record, the
// tree over it and executes it:
//
//   options o = newOptions();
//   auto root = newRootCommand(o);
//   auto done = executeRoot(o, *root, args);
//   return done ? 0 : exitCodeOf(done.error());
//
// Standard output carries only the result (the report path, or one outcome
// line with --json); everything else goes to standard error. Each command
// file adds its command with a new*Command function declared here and defined
// in its own source (llm_cmd.cc, replay.cc, mcp_cmd.cc).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/io.h"
#include "cli/progress.h"
#include "jsonx/jsonx.h"
#include "plan/plan.h"
#include "report/report.h"
#include "runart/runart.h"

namespace orvinta::cli {

// ---- Limits and fixed texts ----

inline constexpr size_t kMaxLangChars = 64;      // --lang, in code points
inline constexpr size_t kMaxPromptBytes = 4096;  // --prompt
inline constexpr base::Duration kMinTotalBudget = std::chrono::seconds(1);
inline constexpr base::Duration kMaxTotalBudget = std::chrono::hours(24);
// The folder of automatic report names beside the executable.
inline constexpr std::string_view kReportsFolder = "orvinta-reports";
// The largest input the report command reads, from a file or standard input
// (512 MiB). Peak memory per input byte depends on the format: about 3 for a
// CSV of ordinary rows, up to about 30 for tiny TOML or YAML records, so an
// input at the bound still fits a machine of 24 GiB.
inline constexpr size_t kMaxInputBytes = size_t{512} << 20;
// The largest run artifact replay reads: what an input within the bound
// writes (runart::kMaxArtifactBytes says how it was found).
inline constexpr size_t kMaxArtifactBytes = runart::kMaxArtifactBytes;
static_assert(kMaxArtifactBytes == runart::kArtifactBytesPerInputByte * kMaxInputBytes);
// The stage of reading, plan loading, decoding and parsing.
inline constexpr std::string_view kStageRead = "Чтение и разбор входа";

// The build's version and source commit (empty when the build did not know
// it), and the version text shown for them: "v0.61.2 (commit abc123)", or
// the version alone without a commit.
std::string_view buildVersionNumber() noexcept;
std::string_view buildCommit() noexcept;
std::string buildVersion();

// ---- The shared record ----

// Opens a written report; gives the launcher's failure.
using Opener = std::function<base::Expected<void>(const std::string& path)>;

struct options {
  // Flag values of the report command (replay binds its --out, --out-dir,
  // --no-open and --title to the same fields).
  std::string out;
  std::string outDir;
  bool open = false;
  bool noOpen = false;
  bool noLLM = false;
  bool deep = false;
  std::string format;
  std::string encoding;
  std::string title;
  bool noProgress = false;
  bool debug = false;
  std::string lang;
  std::string prompt;
  std::string planFile;
  base::Duration totalBudget{0};
  std::string metaFile;
  bool noRunArtifact = false;
  bool jsonOut = false;

  // Effective settings, filled by applyFileSettings.
  std::string effLang;
  std::string effEncoding;
  std::string effSysExtra;
  bool effOpen = true;
  std::string effOutDir;
  base::Duration effTotalBudget{0};
  std::string budgetSource;

  // The folder of the running executable.
  std::string exeDir;
  // The display of the command that runs.
  std::unique_ptr<progress> prog;
  // The process's standard streams (stdin, stdout and stderr are macros of
  // the C library, hence the names).
  int stdIn = 0;
  Writer* stdOut = nullptr;
  Writer* stdErr = nullptr;
  Opener opener;
  // The largest run artifact replay reads; tests lower it.
  size_t artifactLimit = kMaxArtifactBytes;
};

// The record main starts from: effOpen on, exeDir from executableDir, the
// process's streams and openBrowser as the opener.
options newOptions();

// ---- The command tree ----

// The root with its 18 flags, then llm test, replay and mcp serve.
std::unique_ptr<RootCommand> newRootCommand(options& o);
// Each adds its command (with its subcommand) under parent.
Command& newLLMCommand(options& o, Command& parent);
Command& newReplayCommand(options& o, Command& parent);
Command& newMCPCommand(options& o, Command& parent);

// Executes the tree. On an error it writes "orvinta: <text>\n" to standard
// error and, when --json was given before the failing argument, the failure
// outcome to standard output; it returns the error.
base::Expected<void> executeRoot(options& o, RootCommand& root,
                                 const std::vector<std::string>& args);

// The effective settings of the command that runs, in this order: the
// --lang and --prompt lengths (exit code 2), the configuration file (exit
// code 3), language, encoding (exit code 2 for an unknown name), the extra
// system prompt, the browser, the output folder, the total budget (exit code
// 2 out of range, 3 for a bad environment or file value). Flags the command
// lacks count as not given.
base::Expected<void> applyFileSettings(options& o, const Command& cmd);

// The report command's action.
base::Expected<void> run(options& o, Command& cmd, const std::vector<std::string>& args);

// The identity of a file, by device and inode.
struct fileID {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const fileID&, const fileID&) = default;
};

// What readInput read.
struct input {
  base::SharedBytes data;
  std::string name;          // the path's last element; empty for standard input
  std::optional<fileID> id;  // of the file read, when it is a regular file
};

// "-" reads standard input to its end ("read stdin: %w" on failure); any
// other argument reads the file at that path as given, failing with the
// system's error ("open x.csv: no such file or directory"). A path that is
// not a regular file (a folder, a device, a pipe) is refused before it is
// opened for reading. Input over maxBytes is refused with its size, a file by
// its status before any byte is read, standard input once byte maxBytes + 1
// arrives. The bytes come in one buffer sized from the file; a large file is
// mapped instead (base::ReadRegularFileShared).
base::Expected<input> readInput(const options& o, const std::string& arg,
                                size_t maxBytes = kMaxInputBytes);

// Refuses (exit code 2) an --out that is the input file, or whose run
// artifact would be, comparing by device and inode so that links and other
// spellings of the path count. With --no-run-artifact the file at the run
// artifact's path is removed as stale before the page is written, so it must
// not be the input either.
base::Expected<void> checkOutIsNotInput(const options& o, const fileID& in);

// The authored brief plan at --plan: read, marker check, strict parse,
// structural check; errors as messages for exit code 2.
base::Expected<plan::Brief> loadBriefPlan(const options& o);

// The end of a successful report command: the path or, with --json, the
// outcome on standard output (exit code 5 when that fails), then the
// browser; a failing opener shows one debug line with --debug and nothing
// otherwise.
base::Expected<void> finishRun(options& o, const report::Result& res);

// The compact JSON of value, or the fixed failure document when it cannot be
// encoded.
std::string mustJSONFallback(std::string_view reason);
template <class T>
std::string mustJSON(const T& value) {
  auto text = jsonx::Marshal(value);
  if (text) return std::move(*text);
  return mustJSONFallback(text.error().Message());
}

// mustJSON of the outcome and a line end on standard output.
base::Expected<void> printOutcomeJSON(const options& o, const report::RunOutcome& outcome);

// The outcome of a failed command: the Failure's outcome in the error's
// chain, else the minimal one (schema version, "failed", the track of
// --deep, the exit code and reason). Write errors are ignored.
void printFailureOutcome(const options& o, const base::Error& err);

// The folder of the running executable; "." when its path is unknown.
std::string executableDir();

// "~", "~/..." and "~\..." with the user's home folder; every other path,
// and every path when the home folder is unknown, unchanged.
std::string expandHome(std::string_view path);

// ---- replay ----

// The replay command's action: the display, the shared settings (exit code 3
// for a bad configuration file or budget), the artifact at the argument's
// path as given ("read artifact: %v", exit code 2), Load (its text, exit
// code 2), then renderArtifact.
base::Expected<void> runReplay(options& o, Command& cmd, const std::vector<std::string>& args);

// The file at path, whole, when it holds at most limit bytes (a file of
// exactly limit bytes passes); a file whose status gives a size reads at most
// that much. A regular file of base::kMapMinBytes or more is mapped for one
// pass (base::MapRegularFileOnce), so that decoding it costs about what is
// decoded; a truncation of it while it is mapped then ends the process with
// exit code 2 and a message. Errors: the system's ("open x: no such file or
// directory"), "%s is a directory" (the path), "file exceeds the %d-byte
// limit".
base::Expected<base::SharedBytes> readBounded(const std::string& path, size_t limit);

// Renders a page artifact again and writes, prints and opens it; an
// artifact holding a brief plan goes to renderBriefArtifact. The stored page
// is validated under the artifact's page rules before any stage starts
// ("artifact page failed validation (edited or corrupted artifact?): %v",
// exit code 2); then the section aggregates (their error, exit code 1), the
// page ("render: %v", exit code 1) and its file (exit code 5: "write %s: %v",
// "create %s: %v (set --out-dir or --out to pick another location)", "write
// report in %s: %v"). A failure writes no page.
base::Expected<void> renderArtifact(options& o, const runart::Artifact& artifact);
// The same for a brief artifact through report::ReplayBrief, whose errors
// end the command with their text and exit code 2.
base::Expected<void> renderBriefArtifact(options& o, const runart::Artifact& artifact);

// The launcher of a report on an operating system ("windows", "darwin",
// anything else): the program and its arguments.
struct launchCommand {
  std::string program;
  std::vector<std::string> args;
};
base::Expected<launchCommand> openBrowserCmd(std::string_view os, const std::string& path);
// Runs the launcher of this system with no shell and waits for it; its
// standard streams are the null device. Fails when it cannot be started or
// does not exit with 0.
base::Expected<void> openBrowser(const std::string& path);

// Exit errors of the commands.
base::Error fail(int code, std::string msg);
base::Error failCause(int code, base::Error cause, std::string msg);
int exitCodeOf(const base::Error& err) noexcept;

}  // namespace orvinta::cli
