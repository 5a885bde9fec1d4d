// The command mcp serve: the MCP server over standard input/output or
// Streamable HTTP, until the input ends or a signal arrives.

#include "cli/mcp_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli/cli.h"
#include "mcpserver/server.h"

namespace orvinta::cli {

namespace {

// The largest values of the size flags whose byte counts (KiB × 1,024,
// MiB × 1,048,576) still fit a signed 64-bit integer.
constexpr int64_t kMaxInlineHTMLKiB = (int64_t{1} << 53) - 1;
// 2^43 − 1 MiB times 1,048,576 is 2^63 − 2^20 bytes, just under the signed 64-bit maximum; the KiB
// bound above works the same way with 1,024.
constexpr int64_t kMaxURLMiB = (int64_t{1} << 43) - 1;
constexpr std::string_view kArtifactsFolder = "mcp-artifacts";
// Read only when neither auth flag was given on the command line.
constexpr std::string_view kAuthTokenEnv = "MCP_AUTH_TOKEN";

// Thin readers of the values the command keeps for its own flags; each gives empty or 0 when the
// command has no such flag.
std::string flagString(const Command& cmd, std::string_view name) { return cmd.FlagString(name); }
int64_t flagInt(const Command& cmd, std::string_view name) { return cmd.FlagInt(name); }
int64_t flagInt64(const Command& cmd, std::string_view name) { return cmd.FlagInt64(name); }
base::Duration flagDuration(const Command& cmd, std::string_view name) {
  return cmd.FlagDuration(name);
}

// The write end of the pipe the signal handler wakes the watcher through;
// -1 when no handling is installed.
std::atomic<int> gSignalPipe{-1};

// Runs inside the signal handler, so it only loads an atomic and writes one byte; errno is saved
// and restored because write may change it under the interrupted code.
void onSignal(int) {
  int fd = gSignalPipe.load();
  if (fd < 0) return;
  int saved = errno;
  char b = 1;
  // A full pipe already holds a wake-up.
  (void)!::write(fd, &b, 1);
  errno = saved;
}

// Interrupt and termination, from construction to destruction: each signal
// cancels the context instead of ending the process, so a second signal
// during the shutdown changes nothing. The previous handling comes back
// when the object goes.
class signalContext {
 public:
  // The context derives from parent and is cancelled on a signal; if the pipe cannot be made, no
  // handler is installed and the signals keep their previous handling.
  explicit signalContext(const base::Context& parent) : ctx_(parent.WithCancel()) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    // Published before the handlers are installed, so a signal arriving right after sigaction
    // already finds the pipe.
    gSignalPipe.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes system calls interrupted in other threads resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    watcher_ = std::thread([this] { watch(); });
  }
  // Restores the handlers and clears the pipe first, so no new wake-up is written; then sets stop_
  // and sends a 0 byte, which wakes the watcher without cancelling; the join comes before the pipe
  // is closed under it.
  ~signalContext() {
    if (pipe_[0] < 0) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    gSignalPipe.store(-1);
    stop_ = true;
    char b = 0;
    (void)!::write(pipe_[1], &b, 1);
    watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  signalContext(const signalContext&) = delete;
  signalContext& operator=(const signalContext&) = delete;

  const base::Context& ctx() const noexcept { return ctx_; }

 private:
  // Blocks in poll with no timeout, and a poll error other than EINTR ends the watching. Because
  // the pipe is non-blocking, the inner loop drains every byte until read has no more. Only a 1
  // byte, the one the handler writes, cancels the context.
  void watch() {
    pollfd p{pipe_[0], POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char buf[64];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == 1) ctx_.Cancel();
        }
      }
    }
  }

  base::Context ctx_;
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  // Atomic because the destructor sets it while the watcher thread reads it.
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// A null error writer silences the line; a failed write is dropped.
void writeLine(const options& o, const std::string& line) {
  if (o.stdErr != nullptr) (void)o.stdErr->Write(line);
}

// Declared ahead so the serve action built in newMCPCommand can call it.
base::Expected<void> runMCPServe(options& o, Command& cmd, const std::vector<std::string>&);

}  // namespace

// Precedence runs --auth-tokens-file, then --auth-token, then the environment variable; a parse
// error is passed back unchanged, and an empty optional means none of the three was present.
base::Expected<std::optional<mcpserver::Auth>> resolveAuth(const Command& cmd) {
  // The first source given decides, even when it is blank: a blank token
  // never means "no authentication".
  if (cmd.Changed("auth-tokens-file")) {
    // Trimmed first, so a path of only spaces is refused like an empty one.
    std::string path(base::TrimSpace(flagString(cmd, "auth-tokens-file")));
    if (path.empty()) return base::Unexpected("auth tokens file path must not be blank");
    // expandHome lets the path begin with ~.
    auto a = mcpserver::ParseAuthTokensFile(expandHome(path));
    if (!a) return base::Unexpected(a.error());
    return std::optional<mcpserver::Auth>(std::move(*a));
  }
  if (cmd.Changed("auth-token")) {
    auto a = mcpserver::ParseAuthToken(base::TrimSpace(flagString(cmd, "auth-token")));
    if (!a) return base::Unexpected(a.error());
    return std::optional<mcpserver::Auth>(std::move(*a));
  }
  // A variable set to the empty string is still present, so it reaches ParseAuthToken.
  if (const char* env = std::getenv(std::string(kAuthTokenEnv).c_str())) {
    auto a = mcpserver::ParseAuthToken(base::TrimSpace(env));
    if (!a) return base::Unexpected(a.error());
    return std::optional<mcpserver::Auth>(std::move(*a));
  }
  return std::optional<mcpserver::Auth>();
}

// Gives back the mcp parent, with serve under it. Every flag has a null target, so runMCPServe
// reads the values back through the command's getters.
Command& newMCPCommand(options& o, Command& parent) {
  Command& mcp = parent.AddCommand(
      "mcp", "mcp", "MCP server for agents: generate_report tool over the Orvinta pipeline");
  Command& serve = mcp.AddCommand(
      "serve", "serve", "Run the MCP server (STDIO for local agents, Streamable HTTP for remote)");
  serve.Text("transport", nullptr, "stdio", "MCP transport: stdio | http");
  serve.Text("listen", nullptr, "127.0.0.1:8765",
             "HTTP listen address (loopback only until #178 closes authentication)");
  serve.Text("base-url", nullptr, "",
             "external base URL for HTTP artifact links (derived from the listen address; "
             "REQUIRED for wildcard binds like :8765/0.0.0.0/[::] \u2014 the wildcard address is "
             "not routable, #182)");
  serve.Text("out-dir", nullptr, "",
             "directory for STDIO reports (default: orvinta-reports folder next to the binary; "
             "leading ~ allowed)");
  serve.Text("artifact-dir", nullptr, "",
             "artifact store for the HTTP transport (default: <out-dir>/mcp-artifacts)");
  serve.Int("max-runs", nullptr, 1, "max concurrent report runs (LLM phases are heavy)");
  serve.Int("inline-html-kib", nullptr, 2048,
            "max report size in KiB returned inline with include_html (no truncation: larger "
            "reports answer html_inline_too_large)");
  serve.Int64("url-max-mib", nullptr, 10, "max download size in MiB for url sources");
  serve.Duration("url-timeout", nullptr, std::chrono::minutes(1),
                 "download timeout for url sources");
  serve.Duration("artifact-ttl", nullptr, std::chrono::hours(1),
                 "how long HTTP artifacts stay available");
  serve.Text("auth-token", nullptr, "",
             "bearer token for the HTTP transport (full access; env MCP_AUTH_TOKEN; for multiple "
             "tokens with scopes use --auth-tokens-file)");
  serve.Text("auth-tokens-file", nullptr, "",
             "file with one token per line: <token> [run artifacts url]; a token without scopes "
             "gets full access; enables external bind");
  serve.Bool("dev-external-bind", nullptr, false,
             "DEVELOPMENT ONLY: allow binding the HTTP transport outside loopback WITHOUT "
             "authentication (#178); use only behind a trusted gateway");
  // Captures o by reference, so the options must outlive the command's execution.
  serve.SetAction([&o](Command& cmd, const std::vector<std::string>& args) {
    return runMCPServe(o, cmd, args);
  });
  return mcp;
}

namespace {

// The server's error as the command's, exit code 1.
base::Error serverFailure(const base::Error& err) {
  // Keeps err as the cause and prefixes its message with "mcp: ".
  return failCause(report::kExitGeneric, err, "mcp: " + err.Message());
}

// Streamable HTTP on the --listen address, once the listen guard allows it,
// until ctx ends. tokenCount is the number of bearer tokens, 0 without
// authentication.
base::Expected<void> serveHTTP(const options& o, const Command& cmd, mcpserver::Server& server,
                               const base::Context& ctx, size_t tokenCount,
                               const std::string& artifactDir) {
  const std::string address = flagString(cmd, "listen");
  const bool devBind = cmd.FlagBool("dev-external-bind");
  const bool authEnabled = tokenCount > 0;
  if (authEnabled) {
    writeLine(o, "orvinta: mcp serve (http): authentication enabled (" +
                     std::to_string(tokenCount) +
                     " token(s)); artifact reads need the artifacts scope, url sources need the "
                     "url scope\n");
  }
  // The guard judges the address before any socket is opened; a refusal becomes an input error,
  // not a generic one.
  mcpserver::ListenGuard guard{.DevExternalBind = devBind, .AuthEnabled = authEnabled};
  if (auto ok = guard.CheckListen(address); !ok) {
    return base::Unexpected(
        failCause(report::kExitInput, ok.error(), "mcp: " + ok.error().Message()));
  }
  // Printed only after the guard has accepted the address.
  if (devBind) {
    writeLine(o,
              "orvinta: WARNING: external bind without authentication (development mode, #178) "
              "\u2014 do not expose this endpoint to untrusted networks\n");
  }
  auto listener = mcpserver::Listener::Listen(address);
  if (!listener) {
    return base::Unexpected(
        failCause(report::kExitGeneric, listener.error(),
                  "mcp: listen " + address + ": " + listener.error().Message()));
  }
  // Reports the listener's own address rather than the flag text.
  writeLine(o, "orvinta: mcp serve (http) " + buildVersion() + " on " + listener->Addr() +
                   "/mcp \u2014 artifacts in " + artifactDir + "\n");
  // Blocks until ctx ends, which a SIGINT or SIGTERM brings about through the signal context.
  if (auto ok = server.ServeHTTP(ctx, *listener, guard); !ok) {
    return base::Unexpected(serverFailure(ok.error()));
  }
  return {};
}

// Checks the flags in order (transport, folders, authentication, sizes), builds the server config,
// then blocks in one transport; a bad flag returns an input error before any server exists.
base::Expected<void> runMCPServe(options& o, Command& cmd, const std::vector<std::string>&) {
  // The transport as typed, without trimming or case folding.
  const std::string transport = flagString(cmd, "transport");
  // Case and spaces matter: "HTTP" or " http" is refused.
  if (transport != "stdio" && transport != "http") {
    return base::Unexpected(fail(
        report::kExitInput, "--transport must be stdio or http, got " + base::Quote(transport)));
  }
  const bool http = transport == "http";

  // The folders of reports and of HTTP artifacts; neither is created here.
  std::string outDir = expandHome(base::TrimSpace(flagString(cmd, "out-dir")));
  // exeDir is filled once and kept in o, so a later caller reuses it.
  if (outDir.empty()) {
    if (o.exeDir.empty()) o.exeDir = executableDir();
    outDir = base::JoinPath(o.exeDir, kReportsFolder);
  }
  std::string artifactDir = expandHome(base::TrimSpace(flagString(cmd, "artifact-dir")));
  // Follows out-dir, so --out-dir alone also moves the artifacts.
  if (artifactDir.empty()) artifactDir = base::JoinPath(outDir, kArtifactsFolder);

  // Bearer tokens guard the HTTP transport only, so only it reads them.
  std::optional<mcpserver::Auth> auth;
  // For stdio the auth flags and the environment are never parsed, so a bad token file does not
  // stop a stdio server.
  if (http) {
    auto resolved = resolveAuth(cmd);
    if (!resolved) {
      return base::Unexpected(
          failCause(report::kExitInput, resolved.error(), "mcp: " + resolved.error().Message()));
    }
    auth = std::move(*resolved);
  }

  // The size flags, whose byte counts must fit a signed 64-bit integer.
  const int64_t inlineKiB = flagInt(cmd, "inline-html-kib");
  const int64_t urlMiB = flagInt64(cmd, "url-max-mib");
  // Both checks come before the multiplications below, which then cannot overflow.
  if (inlineKiB < 0 || urlMiB < 0) {
    return base::Unexpected(
        fail(report::kExitInput, "mcp: --inline-html-kib and --url-max-mib must be non-negative"));
  }
  if (urlMiB > kMaxURLMiB || inlineKiB > kMaxInlineHTMLKiB) {
    return base::Unexpected(
        fail(report::kExitInput, "mcp: --inline-html-kib/--url-max-mib value is out of range"));
  }

  mcpserver::Config cfg;
  cfg.OutDir = outDir;
  cfg.ArtifactDir = artifactDir;
  cfg.BaseURL = std::string(base::TrimSpace(flagString(cmd, "base-url")));
  const int64_t maxRuns = flagInt(cmd, "max-runs");
  // Clamped into 0..INT32_MAX before the narrowing cast: -3 gives 0, 5,000,000,000 gives
  // 2,147,483,647.
  cfg.MaxConcurrent =
      maxRuns > INT32_MAX ? INT32_MAX : static_cast<int>(std::max<int64_t>(maxRuns, 0));
  // The default 2048 KiB becomes 2,097,152 bytes.
  cfg.InlineHTMLLimit = inlineKiB * 1024;
  // The default 10 MiB becomes 10 × 1024 × 1024 = 10,485,760 bytes.
  cfg.FetchMaxBytes = urlMiB * 1024 * 1024;
  cfg.FetchTimeout = flagDuration(cmd, "url-timeout");
  cfg.ArtifactTTL = flagDuration(cmd, "artifact-ttl");
  cfg.AllowMetaPath = !http;
  cfg.Version = std::string(buildVersionNumber());
  cfg.Commit = std::string(buildCommit());
  cfg.Debug = false;
  // Counted before auth is moved into cfg, while its contents are still readable; an Auth that is
  // present but not enabled counts as 0 tokens.
  const size_t tokenCount = auth && auth->Enabled() ? auth->TokenCount() : 0;
  cfg.Auth = std::move(auth);

  // An interrupt or a termination ends the serving instead of the process,
  // from here until the command returns.
  signalContext signals(base::Context::Background());
  auto server = mcpserver::NewServer(http, std::move(cfg));
  if (!server) return base::Unexpected(serverFailure(server.error()));
  // The HTTP path returns serveHTTP's result directly and prints its own start line.
  if (http) {
    return serveHTTP(o, cmd, **server, signals.ctx(), tokenCount, artifactDir);
  }
  writeLine(o,
            "orvinta: mcp serve (stdio) " + buildVersion() + " \u2014 reports in " + outDir + "\n");
  // Only a server error becomes a failure; a cancelled context or the end of input ends the run
  // normally.
  if (auto ok = (*server)->RunStdio(signals.ctx()); !ok) {
    return base::Unexpected(serverFailure(ok.error()));
  }
  return {};
}

}  // namespace

}  // namespace orvinta::cli
