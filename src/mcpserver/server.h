#pragma once

// The MCP server of the program: its settings, the one tool, and the two
// transports (standard input/output and Streamable HTTP on "/mcp" with the
// artifact files under "/artifacts/").
//
//   auto server = mcpserver::NewServer(/*http=*/true, cfg, handler, schema);
//   if (!server) return fail(server.error());
//   auto listener = mcpserver::Listener::Listen(address);
//   (*server)->ServeHTTP(ctx, *listener, guard);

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
#include "mcpserver/listen.h"
#include "mcpserver/protocol.h"

namespace orvinta::mcpserver {

// Defaults of the settings that are blank, zero or negative.
inline constexpr std::string_view kDefaultOutDirName = "orvinta-reports";
inline constexpr int kDefaultMaxConcurrent = 1;
inline constexpr int64_t kDefaultInlineHTMLLimit = 2 << 20;
inline constexpr int64_t kDefaultFetchMaxBytes = 10 << 20;
inline constexpr base::Duration kDefaultFetchTimeout = std::chrono::seconds(60);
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

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Serves the protocol over standard input and output until the input ends
  // or ctx is cancelled (no error in both cases); "stdio transport: %w"
  // around any other failure.
  base::Expected<void> RunStdio(const base::Context& ctx);

  // Serves Streamable HTTP on the listener until ctx ends, then shuts down:
  // requests in progress get kShutdownGrace to finish, after which the calls
  // still running are cancelled and the connections closed. In order:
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

  const Config& config() const noexcept { return cfg_; }
  // Present exactly when the server was built for HTTP.
  ArtifactStore* artifacts() const noexcept { return artifacts_.get(); }
  MCPServer& tool() noexcept { return *tool_; }

 private:
  friend base::Expected<std::unique_ptr<Server>> NewServer(bool, Config, ToolHandler, jsonx::Value,
                                                           NowFunc);
  Server() = default;
  ToolResult callAndSweep(const ToolHandler& handler, const RequestContext& rc,
                          std::string_view arguments);

  Config cfg_;
  const Auth* auth_ = nullptr;  // cfg_.Auth when it holds tokens
  std::unique_ptr<ArtifactStore> artifacts_;
  std::unique_ptr<MCPServer> tool_;
};

// Builds the server: the settings completed by fillDefaults with the
// executable's folder, for HTTP the artifact store on ArtifactDir with
// ArtifactTTL (its error returned unchanged, now its clock), and the MCP
// server "orvinta" with the version, the instructions and the one tool
// (inputSchema, handler). Over HTTP every tool call is followed by a sweep
// of the artifact store, whatever its outcome.
base::Expected<std::unique_ptr<Server>> NewServer(bool http, Config cfg, ToolHandler handler,
                                                  jsonx::Value inputSchema, NowFunc now = {});

}  // namespace orvinta::mcpserver
