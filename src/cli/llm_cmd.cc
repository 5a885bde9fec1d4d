// llm test: the model settings with their sources, the file's command-line
// settings, and one probe call. Everything goes to standard error without
// the "orvinta: " prefix; the key itself is never shown.

#include <chrono>

#include "base/context.h"
#include "cli/cli.h"
#include "llm/client.h"
#include "llm/settings.h"

namespace orvinta::cli {

namespace {

base::Expected<void> runLLMTest(options& o) {
  // The settings exactly as a run resolves them, and the client.
  auto resolved = llm::Resolve();
  if (!resolved) {
    return base::Unexpected(
        failCause(report::kExitLLMConfig, resolved.error(), resolved.error().Message()));
  }
  const llm::Resolved& r = *resolved;
  llm::Client client = llm::New(static_cast<const llm::Config&>(r));

  // The model settings, each with its source; the key itself is never shown.
  const llm::Sources& src = r.Sources;
  std::string lines;
  lines += "endpoint: " + llm::RedactURL(client.Endpoint()) + " (" + src.BaseURL + ")\n";
  lines += "model:    " + r.Model + " (" + src.Model + ")\n";
  lines += "api key:  set (" + src.APIKey + ")\n";
  lines += "timeout:  " + base::FormatDuration(r.Timeout) + " (" + src.Timeout + ")\n";
  lines +=
      "input budget: " + std::to_string(r.MaxInputBytes) + " bytes (" + src.MaxInputBytes + ")\n";
  lines += "context tokens: " +
           (r.ContextTokens > 0 ? std::to_string(r.ContextTokens) + " (" + src.ContextTokens + ")"
                                : std::string("not set (known-model map estimate)")) +
           "\n";
  lines +=
      "max output tokens: " +
      (r.MaxOutputTokens > 0 ? std::to_string(r.MaxOutputTokens) + " (" + src.MaxOutputTokens + ")"
                             : std::string("not set (no max_tokens sent)")) +
      "\n";
  (void)o.stdErr->Write(lines);

  // The command-line settings of the file, read after the lines above are out.
  auto file = llm::ReadFileSettings();
  if (!file) {
    return base::Unexpected(
        failCause(report::kExitLLMConfig, file.error(), file.error().Message()));
  }
  lines.clear();
  lines += "language: " +
           (!file->Language.empty() ? file->Language + " (file)"
                                    : std::string("not set (language of the data)")) +
           "\n";
  lines += "system_prompt_extra: " +
           (!file->SystemPromptExtra.empty()
                ? "set, " + std::to_string(file->SystemPromptExtra.size()) + " bytes (file)"
                : std::string("not set")) +
           "\n";
  lines += "out_dir:    " +
           (!file->OutDir.empty() ? file->OutDir + " (file)"
                                  : std::string("not set (orvinta-reports folder next to the "
                                                "binary)")) +
           "\n";
  (void)o.stdErr->Write(lines);

  // One probe call under the per-call deadline, timed to the millisecond.
  base::Context ctx = base::Context::Background().WithTimeout(r.Timeout);
  const auto start = std::chrono::steady_clock::now();
  auto pinged = client.Ping(ctx);
  const base::Duration took =
      base::RoundDuration(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
  ctx.Cancel();
  const std::string elapsed = base::FormatDuration(took);
  if (!pinged) {
    const int code =
        pinged.error().Is(llm::ErrAuth()) ? report::kExitLLMConfig : report::kExitGeneric;
    return base::Unexpected(
        failCause(code, pinged.error(),
                  "llm test: " + pinged.error().Message() + " (after " + elapsed + ")"));
  }
  (void)o.stdErr->Write("llm test: ok (" + elapsed + ")\n");
  return {};
}

}  // namespace

Command& newLLMCommand(options& o, Command& parent) {
  Command& llmCmd = parent.AddCommand("llm", "llm", "LLM configuration diagnostics");
  Command& test =
      llmCmd.AddCommand("test", "test", "Resolve the LLM config and make one probe call");
  test.SetArgs(Positionals::kAny);
  test.SetAction([&o](Command&, const std::vector<std::string>&) { return runLLMTest(o); });
  return llmCmd;
}

}  // namespace orvinta::cli
