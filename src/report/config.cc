#include "report/internal/config.h"

#include <utility>

namespace orvinta::report {

namespace {

constexpr std::string_view kToolName = "Orvinta";

}  // namespace

runConfig makeRunConfig(const Runner& runner, Options opts, std::string inputName) {
  runConfig c;
  c.inputName = std::move(inputName);
  c.debug = runner.Debug;
  c.deep = opts.Deep;
  c.noLLM = opts.NoLLM;
  c.brief = std::move(opts.Brief);
  c.title = std::move(opts.Title);
  c.lang = std::move(opts.Lang);
  c.sysExtra = std::move(opts.SystemPromptExtra);
  c.prompt = std::move(opts.Prompt);
  c.encoding = opts.Encoding.empty() ? "auto" : std::move(opts.Encoding);
  c.format = std::move(opts.Format);
  c.metaData = std::move(opts.MetaData);
  c.metaFile = std::move(opts.MetaPath);
  c.out = std::move(opts.Out);
  c.outDir = opts.OutDir.empty() ? "." : std::move(opts.OutDir);
  c.noRunArtifact = opts.NoRunArtifact;
  c.totalBudget = opts.TotalBudget;
  c.budgetSource = std::move(opts.BudgetSource);
  c.version = std::move(opts.Version);
  c.commit = std::move(opts.Commit);
  return c;
}

std::string runConfig::toolVersion() const {
  std::string v = version;
  if (!commit.empty()) v += " (commit " + commit + ")";
  return v;
}

std::string runConfig::tableToolLabel() const {
  std::string v = toolVersion();
  return v.empty() ? std::string(kToolName) : std::string(kToolName) + " " + v;
}

std::string runConfig::toolLabel() const {
  return version.empty() ? std::string(kToolName) : std::string(kToolName) + " " + version;
}

std::string_view runConfig::outcomeTrack() const noexcept {
  return deep ? "analysis" : "visualization";
}

}  // namespace orvinta::report
