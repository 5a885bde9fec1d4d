#include "mcpserver/server.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "base/utf8.h"
#include "mcpserver/stdio.h"

namespace orvinta::mcpserver {

namespace {

constexpr std::string_view kToolName = "generate_report";
constexpr std::string_view kToolDescription =
    "Generate a self-contained HTML report from tabular data (CSV/JSON/Markdown/YAML/TOML) or "
    "free text. Returns run status, the report link (file path over STDIO, HTTP URI over the "
    "HTTP transport), the .run.json artifact for replay, and warnings. mode=deep runs the full "
    "analysis track; no_llm picks deterministic heuristics (not compatible with deep or text).";

}  // namespace

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

void fillDefaults(Config& cfg, std::string_view exeDir) {
  if (base::TrimSpace(cfg.OutDir).empty()) {
    std::filesystem::path dir(exeDir.empty() ? std::string_view(".") : exeDir);
    cfg.OutDir = (dir / kDefaultOutDirName).string();
  }
  if (cfg.MaxConcurrent <= 0) cfg.MaxConcurrent = kDefaultMaxConcurrent;
  if (cfg.InlineHTMLLimit <= 0) cfg.InlineHTMLLimit = kDefaultInlineHTMLLimit;
  if (cfg.FetchMaxBytes <= 0) cfg.FetchMaxBytes = kDefaultFetchMaxBytes;
  if (cfg.FetchTimeout <= base::Duration::zero()) cfg.FetchTimeout = kDefaultFetchTimeout;
  if (cfg.ArtifactTTL <= base::Duration::zero()) cfg.ArtifactTTL = kDefaultArtifactTTL;
}

std::string instructions() {
  return "Orvinta turns tabular data (CSV, JSON, Markdown table, YAML, TOML) or free text into a "
         "self-contained offline HTML report with charts; --deep mode adds a full analysis (data "
         "passport, plan, findings with confidence levels).\n\n"
         "Call the single tool generate_report with a source (inline content, a file path, or an "
         "HTTP URL) and options; the server runs the whole pipeline and returns a link to the "
         "report plus a .run.json artifact.\n\n"
         "Every number in a report is computed deterministically by Orvinta's own engine; the "
         "LLM only plans the page and writes the narrative. Degradations of the visualization "
         "track are reported as status=degraded with warnings; failures of the deep track and "
         "of free-text input are hard errors with stable codes: llm_failed, llm_auth, "
         "llm_config, parse_failed, source_not_found, source_fetch_failed, source_too_large, "
         "invalid_params, cancelled, ...";
}

Tool toolSpec(jsonx::Value inputSchema, ToolHandler handler) {
  return Tool{std::string(kToolName), std::string(kToolDescription), std::move(inputSchema),
              std::move(handler)};
}

base::Expected<std::unique_ptr<Server>> newServer(bool http, Config cfg,
                                                  std::optional<ToolHandler> handler,
                                                  jsonx::Value inputSchema, NowFunc now) {
  std::unique_ptr<Server> s(new Server());
  fillDefaults(cfg, executableDir());
  s->cfg_ = std::move(cfg);
  if (s->cfg_.Auth && s->cfg_.Auth->Enabled()) s->auth_ = &*s->cfg_.Auth;
  s->sem_ = std::make_unique<runSlots>(s->cfg_.MaxConcurrent);
  s->fetch_ = std::make_unique<urlFetcher>(urlFetcher{
      newFetchClient(http, kDefaultMaxRedirects),
      fetchLimits{.MaxBytes = s->cfg_.FetchMaxBytes,
                  .Timeout = s->cfg_.FetchTimeout,
                  .MaxRedirects = kDefaultMaxRedirects},
  });
  s->steps_ = report::Runner{.Progress = nullptr, .Debug = s->cfg_.Debug};
  if (http) {
    auto store = newArtifactStore(s->cfg_.ArtifactDir, s->cfg_.ArtifactTTL, std::move(now));
    if (!store) return base::Unexpected(store.error());
    s->artifacts_ = std::move(*store);
  }
  Server* self = s.get();
  ToolHandler h;
  if (!handler) {
    h = [self](const RequestContext& rc, std::string_view args) {
      return self->handleCall(rc, args);
    };
  } else if (http) {
    h = [self, inner = std::move(*handler)](const RequestContext& rc, std::string_view args) {
      return self->callAndSweep(inner, rc, args);
    };
  } else {
    h = std::move(*handler);
  }
  std::vector<Tool> tools;
  tools.push_back(toolSpec(std::move(inputSchema), std::move(h)));
  s->tool_ = std::make_unique<MCPServer>(Implementation{"orvinta", s->cfg_.Version}, instructions(),
                                         std::move(tools));
  return s;
}

base::Expected<std::unique_ptr<Server>> NewServer(bool http, Config cfg, NowFunc now) {
  return newServer(http, std::move(cfg), std::nullopt, jsonSchema(), std::move(now));
}

base::Expected<std::unique_ptr<Server>> NewServer(bool http, Config cfg, ToolHandler handler,
                                                  jsonx::Value inputSchema, NowFunc now) {
  return newServer(http, std::move(cfg), std::move(handler), std::move(inputSchema),
                   std::move(now));
}

Server::~Server() {
  // The tool calls still running use this server; they end before it does.
  if (tool_) tool_->WaitCalls();
}

ToolResult Server::callAndSweep(const ToolHandler& handler, const RequestContext& rc,
                                std::string_view arguments) {
  ToolResult r = handler(rc, arguments);
  sweepArtifacts();
  return r;
}

void Server::sweepArtifacts() {
  // Expired run folders go after every call, successful or not; the store
  // keeps sweeps a minute apart.
  SweepResult swept = artifacts_->sweep(artifacts_->now());
  if (swept.failures > 0) {
    debugf("mcp: artifact sweep left " + std::to_string(swept.failures) + " unremoved run dir(s)");
  }
}

void Server::debugf(std::string_view text) const {
  if (!cfg_.Debug) return;
  std::string line = "orvinta: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

base::Expected<void> Server::RunStdio(const base::Context& ctx) {
  return runStdio(*tool_, ctx, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace orvinta::mcpserver
