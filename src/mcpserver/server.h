#pragma once

// The MCP server of the program: its settings, the one tool generate_report
// that runs the report pipeline, and the two transports (standard
// input/output and Streamable HTTP on "/mcp" with the artifact files under
// "/artifacts/").
//
//   auto server = mcpserver::NewServer(/*http=*/true, cfg);
//   if (!server) return fail(server.error());
//   auto listener = mcpserver::Listener::Listen(address);
//   (*server)->ServeHTTP(ctx, *listener, guard);
//
// One tool call: its arguments are decoded and checked, then it waits for a
// run slot (at most MaxConcurrent runs at once; a call with bad arguments is
// answered at once however many wait), reads its source (inline content, a
// file over standard input/output, a fetched URL), runs the pipeline and
// answers with the report's links, or with an error result whose code is
// stable. Over HTTP each run writes into a fresh folder of the artifact
// store, which serves it under /artifacts/<run id>/.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "jsonx/value.h"
#include "mcpserver/artifacts.h"
#include "mcpserver/auth.h"
#include "mcpserver/fetch.h"
#include "mcpserver/http.h"
#include "mcpserver/listen.h"
#include "mcpserver/params.h"
#include "mcpserver/protocol.h"
#include "mcpserver/tool.h"
#include "report/report.h"

namespace orvinta::mcpserver {

// Defaults of the settings that are blank, zero or negative.
inline constexpr std::string_view kDefaultOutDirName = "orvinta-reports";
inline constexpr int kDefaultMaxConcurrent = 1;
inline constexpr int64_t kDefaultInlineHTMLLimit = 2 << 20;
inline constexpr base::Duration kDefaultArtifactTTL = std::chrono::hours(1);

struct Config {
  std::string OutDir;       // reports over standard input/output
  std::string ArtifactDir;  // root of the artifact store (HTTP)
  std::string BaseURL;      // external base of artifact links (HTTP)
  int MaxConcurrent = 0;    // run slots
  int64_t InlineHTMLLimit = 0;
  int64_t FetchMaxBytes = 0;
  base::Duration FetchTimeout{0};
  base::Duration ArtifactTTL{0};
  bool AllowMetaPath = false;
  std::optional<mcpserver::Auth> Auth;
  std::string Version;
  std::string Commit;
  bool Debug = false;
  // The deadlines and bounds of the HTTP transport's connections; the serve
  // command leaves them at their defaults.
  HTTPLimits HTTP;
};

// Applies the defaults: OutDir blank after trimming becomes
// "orvinta-reports" inside exeDir ("." when exeDir is empty); numbers and
// durations that are not positive get theirs.
void fillDefaults(Config& cfg, std::string_view exeDir);

// The folder of the running executable; empty when it cannot be found.
std::string executableDir();

// The server instructions given at initialize: three paragraphs.
std::string instructions();
// The tool "generate_report" with its description, the input schema given
// and the handler.
Tool toolSpec(jsonx::Value inputSchema, ToolHandler handler);

// The bytes of a call's source and the input name the run detects the
// format by.
struct sourceData {
  std::string Bytes;
  std::string Name;
};

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Serves the protocol over standard input and output until the input ends
  // or ctx is cancelled (no error in both cases); "stdio transport: %w"
  // around any other failure.
  base::Expected<void> RunStdio(const base::Context& ctx);

  // Serves Streamable HTTP on the listener until ctx ends (an event loop on
  // the calling thread, with the connection deadlines and bound of
  // cfg.HTTP), then shuts down: requests in progress get kShutdownGrace to
  // finish, after which the calls still running are cancelled and the
  // connections closed. In order:
  // the listen guard is checked again with the listener's real address (its
  // error returned unchanged); a server without an artifact store gives
  // "http transport requires an artifact dir"; a blank BaseURL is derived
  // from the listener's address ("external bind %s needs --base-url: the
  // wildcard listener address is not a routable artifact URL" for a
  // wildcard). Routes: "/mcp" behind the "run" scope, "/artifacts/" behind
  // the "artifacts" scope, 404 for everything else; every request first
  // passes the Origin and Host checks (403). Errors after serving began:
  // "shutdown HTTP server: %w" when the grace ran out, "serve HTTP: ..."
  // when the listener failed. The listener's socket is handed to the
  // server, which closes it.
  base::Expected<void> ServeHTTP(const base::Context& ctx, Listener& listener,
                                 const ListenGuard& guard);

  // With Debug only: "orvinta: " + text + "\n" on standard error.
  void debugf(std::string_view text) const;

  // The handler of generate_report; always answers with a call result,
  // every failure as an error result. In order: the arguments must be one
  // JSON value ("arguments are not JSON: %v"); decodeParams; a run slot,
  // waited for until rc.ctx ends ("run cancelled while waiting for a
  // slot"); the run; over HTTP a sweep of the artifact store (on every way
  // out, failed or not); the result, with the page inline for include_html
  // up to InlineHTMLLimit bytes. A run that throws is the error result
  // kInternal "run failed: %s" ("out of memory" for a failed allocation),
  // and the server goes on. On return the run is released in the store,
  // then the slot given back.
  ToolResult handleCall(const RequestContext& rc, std::string_view arguments);

  // One report run of decoded parameters. runID is set (HTTP) as soon as
  // the run's folder exists, also when the run then fails. Errors: the
  // source's Error, kInternal "artifact store: %v", the run's own error.
  base::Expected<report::Result> run(const RequestContext& rc, const toolParams& params,
                                     std::string& runID);

  // The source's bytes and input name. In order: a URL source with
  // authentication on needs the "url" scope (kForbidden); inline content as
  // given; a path source is kForbidden over HTTP, else the regular file at
  // the path exactly as given, whole (kSourceNotFound "source.path %s: file
  // not found", or "source.path %s: %v" for anything else, a folder, device
  // or pipe included); a URL through fetchSource.
  base::Expected<sourceData> resolveSource(const RequestContext& rc,
                                           const toolParams& params) const;

  // The success answer of a finished run: status and warnings of its
  // outcome; over HTTP (a run identifier) links under BaseURL, over
  // standard input/output "file" URIs and absolute paths.
  toolResult buildResult(std::string_view runID, const report::Result& res,
                         const toolParams& params) const;

  const Config& config() const noexcept { return cfg_; }
  // Present exactly when the server was built for HTTP.
  ArtifactStore* artifacts() const noexcept { return artifacts_.get(); }
  MCPServer& tool() noexcept { return *tool_; }

 private:
  friend base::Expected<std::unique_ptr<Server>> newServer(bool, Config, std::optional<ToolHandler>,
                                                           jsonx::Value, NowFunc);
  Server() = default;
  ToolResult callAndSweep(const ToolHandler& handler, const RequestContext& rc,
                          std::string_view arguments);
  void sweepArtifacts();

  Config cfg_;
  const Auth* auth_ = nullptr;  // cfg_.Auth when it holds tokens
  std::unique_ptr<urlFetcher> fetch_;
  std::unique_ptr<runSlots> sem_;
  report::Runner steps_;
  std::unique_ptr<ArtifactStore> artifacts_;
  std::unique_ptr<MCPServer> tool_;
};

// Builds the server: the settings completed by fillDefaults with the
// executable's folder; MaxConcurrent run slots; the URL fetcher (with the
// address guard over HTTP, MaxRedirects 5, FetchMaxBytes and FetchTimeout);
// a Runner without progress sink and with Debug; for HTTP the artifact
// store on ArtifactDir with ArtifactTTL (its error returned unchanged, now
// its clock); and the MCP server "orvinta" with the version, the
// instructions and the tool generate_report (jsonSchema, handleCall).
base::Expected<std::unique_ptr<Server>> NewServer(bool http, Config cfg, NowFunc now = {});

// The same server around another tool handler and input schema in place of
// the report run, for exercising the transports on their own. Over HTTP
// every call of it is followed by a sweep of the artifact store.
base::Expected<std::unique_ptr<Server>> NewServer(bool http, Config cfg, ToolHandler handler,
                                                  jsonx::Value inputSchema, NowFunc now = {});

}  // namespace orvinta::mcpserver
