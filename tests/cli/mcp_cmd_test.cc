// mcp serve run as a program: its checks in order, its lines, and serving
// until a signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/http.h"
#include "helpers.h"

namespace orvinta::cli {
namespace {

using testing::Sandbox;

constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// The status of an initialize POSTed to /mcp on port, with the headers.
int postInitialize(int port, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Accept", "application/json, text/event-stream");
  headers.emplace_back("Content-Type", "application/json");
  base::HTTPRequest req{.Method = "POST",
                        .URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp",
                        .Headers = std::move(headers),
                        .Body = kInit};
  auto r = base::HTTPClient::Default()->Do(
      base::Context::Background().WithTimeout(std::chrono::seconds(20)), req,
      [](int) { return size_t{1} << 16; });
  return r ? r->Status : -1;
}

std::vector<std::string> serve(std::vector<std::string> more) {
  std::vector<std::string> args = {"mcp", "serve"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(MCPServe, ChecksInOrder) {
  Sandbox box;
  const std::string tokens = box.File("tokens", "file-secret\n");
  const std::string refusal =
      "orvinta: mcp: refusing to bind \"192.0.2.1:8765\": the HTTP transport requires "
      "authentication for external bind (#178); configure "
      "--auth-token/--auth-tokens-file/MCP_AUTH_TOKEN or pass the explicit development flag for "
      "a trusted network\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string err;  // the last line of standard error; empty: not checked
  };
  const std::vector<Case> cases = {
      {{"extra"}, {}, 1, ""},
      {{"--transport", "HTTP"},
       {},
       2,
       "orvinta: --transport must be stdio or http, got \"HTTP\"\n"},
      // Over standard input/output no token source is read.
      {{"--auth-tokens-file", "/nonexistent", "--auth-token", ""}, {{"MCP_AUTH_TOKEN", ""}}, 0, ""},
      // A blank source given never turns authentication off.
      {{"--transport", "http", "--auth-token", "  "},
       {},
       2,
       "orvinta: mcp: auth token must not be blank\n"},
      {{"--transport", "http"},
       {{"MCP_AUTH_TOKEN", " \t"}},
       2,
       "orvinta: mcp: auth token must not be blank\n"},
      {{"--transport", "http", "--auth-tokens-file", ""},
       {},
       2,
       "orvinta: mcp: auth tokens file path must not be blank\n"},
      // The tokens file wins over the token flag, the flag over the
      // environment.
      {{"--transport", "http", "--auth-tokens-file", "~/missing", "--auth-token", "ok"},
       {},
       2,
       "orvinta: mcp: read tokens file: open " + box.Home() +
           "/missing: no such file or directory\n"},
      {{"--transport", "http", "--auth-token", "", "--auth-tokens-file", tokens, "--listen",
        "8765"},
       {},
       2,
       "orvinta: mcp: listen address \"8765\": address 8765: missing port in address\n"},
      {{"--inline-html-kib", "-1"},
       {},
       2,
       "orvinta: mcp: --inline-html-kib and --url-max-mib must be non-negative\n"},
      {{"--url-max-mib", "8796093022208"},
       {},
       2,
       "orvinta: mcp: --inline-html-kib/--url-max-mib value is out of range\n"},
      {{"--inline-html-kib", "9007199254740992"},
       {},
       2,
       "orvinta: mcp: --inline-html-kib/--url-max-mib value is out of range\n"},
      {{"--url-max-mib", "8796093022207", "--inline-html-kib", "0"}, {}, 0, ""},
      {{"--transport", "http", "--listen", "192.0.2.1:8765"}, {}, 2, refusal},
      {{"--transport", "http", "--listen", ":8765"},
       {{"MCP_AUTH_TOKEN", ""}},
       2,
       "orvinta: mcp: auth token must not be blank\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    testing::ProcessResult r = box.Run(serve(c.args), c.env);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      ASSERT_GE(r.err.size(), c.err.size()) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
    }
  }
}

TEST(MCPServe, StdioNamesTheReportsFolderAndEndsWithItsInput) {
  Sandbox box;
  testing::ProcessResult r = box.Run(serve({"--out-dir", " ~/reps "}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("orvinta: mcp serve (stdio) v")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" \u2014 reports in " + box.Home() + "/reps\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // Nothing is created before a call writes a report.
  EXPECT_FALSE(testing::exists(box.Home() + "/reps"));
}

// The port of the start line "orvinta: mcp serve (http) <version> on
// 127.0.0.1:<port>/mcp — artifacts in <folder>", and the folder; 0 when
// there is no such line.
int startedPort(const std::string& err, std::string& artifacts) {
  const std::string head = "orvinta: mcp serve (http) v";
  const std::string on = " on 127.0.0.1:";
  const std::string tail = "/mcp \u2014 artifacts in ";
  size_t at = err.find(head);
  if (at == std::string::npos) return 0;
  size_t p = err.find(on, at);
  if (p == std::string::npos) return 0;
  p += on.size();
  size_t digits = p;
  while (digits < err.size() && err[digits] >= '0' && err[digits] <= '9') ++digits;
  if (digits == p || err.compare(digits, tail.size(), tail) != 0) return 0;
  size_t end = err.find('\n', digits);
  if (end == std::string::npos) return 0;
  artifacts = err.substr(digits + tail.size(), end - digits - tail.size());
  return std::stoi(err.substr(p, digits - p));
}

TEST(MCPServe, HTTPOnAChosenPortUntilAnInterrupt) {
  Sandbox box;
  auto p = box.Start(serve({"--transport", "http", "--listen", "127.0.0.1:0", "--artifact-dir",
                            "~/arts", "--max-runs", "0"}));
  ASSERT_TRUE(p.WaitForErr("artifacts in")) << p.Err();
  std::string artifacts;
  int port = startedPort(p.Err(), artifacts);
  ASSERT_GT(port, 0) << p.Err();
  EXPECT_EQ(artifacts, box.Home() + "/arts");
  EXPECT_TRUE(testing::exists(artifacts));

  EXPECT_EQ(postInitialize(port), 200);

  p.Signal(SIGINT);
  testing::ProcessResult r = p.Wait(std::chrono::seconds(20));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(MCPServe, TokensAndTheDevelopmentFlagAnnounceThemselves) {
  Sandbox box;
  // The flag's token counts; the blank environment variable is not read.
  auto p = box.Start(serve({"--transport", "http", "--listen", "127.0.0.1:0", "--auth-token",
                            " s3cret ", "--dev-external-bind"}),
                     {{"MCP_AUTH_TOKEN", ""}});
  ASSERT_TRUE(p.WaitForErr("artifacts in")) << p.Err();
  const std::string err = p.Err();
  const std::string authLine =
      "orvinta: mcp serve (http): authentication enabled (1 token(s)); artifact reads need the "
      "artifacts scope, url sources need the url scope\n";
  const std::string warning =
      "orvinta: WARNING: external bind without authentication (development mode, #178) \u2014 do "
      "not expose this endpoint to untrusted networks\n";
  ASSERT_TRUE(err.starts_with(authLine + warning + "orvinta: mcp serve (http) ")) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  std::string artifacts;
  int port = startedPort(err, artifacts);
  ASSERT_GT(port, 0);

  EXPECT_EQ(postInitialize(port), 401);
  EXPECT_EQ(postInitialize(port, {{"Authorization", "Bearer s3cret"}}), 200);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(20)).code, 0);
}

}  // namespace
}  // namespace orvinta::cli
