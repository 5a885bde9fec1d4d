/*
 * Exercises the HTTP transport of the MCP server end to end: origin and Host checks, Accept
 * parsing, JSON-RPC error answers, session lifecycle, bearer scopes, artifact sweeping, start-up
 * refusals, shutdown timing and raw HTTP framing limits. Most tests start a real server through
 * the HTTPServer fixture around the StandIn tool handler and talk to it with an httplib client.
 * They first call initialize, then send the returned Mcp-Session-Id with every later request. The
 * framing tests use RawConn to write bytes that a normal client would never send.
 */
#include "mcpserver/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "http_fixture.h"

namespace orvinta::mcpserver {
namespace {

using testing::FakeClock;
using testing::HTTPServer;
using testing::RawConn;
using testing::StandIn;

// Initialize request with id 0; it is sent without a session header, because the server refuses an
// initialize that carries one.
constexpr std::string_view kHTTPInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// Accept header naming both answer types; the server then picks the type per message, as
// CallsAnswerAsAnEventStreamOrAsJSON shows.
const httplib::Headers kBoth = {{"Accept", "application/json, text/event-stream"}};

// The id is spliced in raw, so a string id must be passed already quoted, as in "\"w\"", and args
// must already be valid JSON text.
std::string httpCallLine(std::string_view id, std::string_view args) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"generate_report","arguments":)" +
         std::string(args) + "}}";
}

// Takes the headers by value, so the shared constant kBoth is never changed; emplace on the
// multimap adds an entry even when the key is already present.
httplib::Headers with(httplib::Headers h, const std::string& key, const std::string& value) {
  h.emplace(key, value);
  return h;
}

// Opens a session and gives its identifier.
std::string initialize(httplib::Client& c, httplib::Headers h = kBoth) {
  auto r = c.Post("/mcp", h, std::string(kHTTPInit), "application/json");
  // An empty string signals failure, whether the transport failed or the status was not 200;
  // callers assert on emptiness rather than on the status.
  if (!r || r->status != 200) return "";
  return r->get_header_value("Mcp-Session-Id");
}

TEST(WebOrigins, OriginAndHostChecks) {
  // The host is lowercased, and the https scheme with no explicit port yields 443; the path of the
  // base URL plays no part in the checks below.
  WebOrigin base = *parseWebOrigin("https://Reports.Example.com/mcp-base/");
  EXPECT_EQ(base.scheme, "https");
  EXPECT_EQ(base.host, "reports.example.com");
  EXPECT_EQ(base.port, 443);
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case origins[] = {
      {"http://localhost:3000", true},
      {"http://127.0.0.1:8765", true},
      {"https://[::1]", true},
      {"http://LOCALHOST", true},
      {"https://reports.example.com", true},
      {"https://reports.example.com:443", true},
      {"https://evil.example", false},
      {"null", false},
      {"http://reports.example.com", false},
      {"https://reports.example.com:8443", false},
      {"file://localhost", false},
      {"", false},
      {"http://127.0.0.1.evil.example", false},
  };
  for (const Case& c : origins) EXPECT_EQ(originAllowed(c.origin, base), c.allowed) << c.origin;
  // Unlike origins, a Host matching the base host passes whatever its port: ":80" is accepted
  // although the base port is 443.
  const Case hosts[] = {
      {"127.0.0.1:8765", true},
      {"localhost", true},
      {"[::1]:8765", true},
      {"reports.example.com", true},
      {"REPORTS.example.com:80", true},
      {"evil.example:8765", false},
      {"", false},
      {"127.0.0.1.nip.io", false},
  };
  for (const Case& c : hosts) EXPECT_EQ(hostAllowed(c.origin, base), c.allowed) << c.origin;
}

TEST(Accept, Forms) {
  struct Case {
    const char* header;
    bool present;
    bool json, stream;
  };
  const Case cases[] = {
      {"", false, true, true},
      {"application/json, text/event-stream", true, true, true},
      {"application/json", true, true, false},
      {"text/event-stream;q=0.9", true, false, true},
      {"*/*", true, true, true},
      {"application/json, text/event-stream;q=0", true, true, false},
      {"text/plain", true, false, false},
      {"TEXT/*", true, false, true},
  };
  for (const Case& c : cases) {
    Accepts a = parseAccept(c.header, c.present);
    EXPECT_EQ(a.json, c.json) << c.header;
    EXPECT_EQ(a.eventStream, c.stream) << c.header;
  }
}

// Each test gets its own StandIn, whose running and cancelled counters let tests wait for a call
// to start and check that it was cancelled.
class HTTPTest : public ::testing::Test {
 protected:
  StandIn standIn_;
};

TEST_F(HTTPTest, BrokenProtocolInput) {
  HTTPServer server(standIn_.handler());
  ASSERT_TRUE(server.error().empty()) << server.error();
  auto c = server.client();
  std::string sid = initialize(*c);
  // A session id is 32 characters long, and a second initialize opens a distinct session rather
  // than reusing the first.
  ASSERT_EQ(sid.size(), 32u);
  EXPECT_NE(initialize(*c), sid);
  const auto inSession = with(kBoth, "Mcp-Session-Id", sid);

  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
    std::string contentType;
    int status;
    std::string bodyHas;
  };
  // Refusals of the transport itself use HTTP statuses. An unknown method is a JSON-RPC error
  // inside a 200. Notifications and responses from the client get 202 with an empty body.
  const Case cases[] = {
      {"not JSON", inSession, "not json", "application/json", 400, R"("code":-32700)"},
      {"batch", inSession, "[" + std::string(kHTTPInit) + "]", "application/json", 400,
       "batches are not supported"},
      {"unknown method", inSession, R"({"jsonrpc":"2.0","id":1,"method":"nope/nope"})",
       "application/json", 200, R"("code":-32601)"},
      {"unknown session", with(kBoth, "Mcp-Session-Id", "feedfeedfeedfeedfeedfeedfeedfeed"),
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json", 404, "Session not found"},
      {"no session", kBoth, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json", 400,
       "Mcp-Session-Id header is required"},
      {"initialize in a session", inSession, std::string(kHTTPInit), "application/json", 400,
       "initialize must not carry"},
      {"wrong content type", inSession, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "text/plain",
       415, "Content-Type must be application/json"},
      {"not acceptable", with(with({}, "Accept", "text/plain"), "Mcp-Session-Id", sid),
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json", 406, "Not Acceptable"},
      {"unsupported version", with(inSession, "MCP-Protocol-Version", "2030-01-01"),
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json", 400,
       "Unsupported protocol version \\\"2030-01-01\\\""},
      {"a notification", inSession, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       "application/json", 202, ""},
      {"a response", inSession, R"({"jsonrpc":"2.0","id":4,"result":{}})", "application/json", 202,
       ""},
      {"over 4 MiB", inSession, std::string(kMaxRequestBodyBytes + 1, ' '), "application/json", 413,
       "request body larger than 4194304 bytes"},
  };
  for (const Case& k : cases) {
    auto r = c->Post("/mcp", k.headers, k.body, k.contentType.c_str());
    ASSERT_TRUE(r) << k.name << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    // An empty bodyHas means the answer must have no body at all, not merely any body.
    if (k.bodyHas.empty()) {
      EXPECT_EQ(r->body, "") << k.name;
    } else {
      EXPECT_NE(r->body.find(k.bodyHas), std::string::npos) << k.name << ": " << r->body;
    }
  }
  // The connection that carried the refused body is not reused for garbage:
  // the session still answers.
  auto ping =
      c->Post("/mcp", inSession, R"({"jsonrpc":"2.0","id":9,"method":"ping"})", "application/json");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, R"({"jsonrpc":"2.0","id":9,"result":{}})");

  // GET is refused with 405 on /mcp, and the Allow header names the two methods the endpoint
  // takes.
  auto get = c->Get("/mcp", inSession);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST, DELETE");

  // DELETE ends the session.
  EXPECT_EQ(c->Delete("/mcp", kBoth)->status, 400);
  // A DELETE without a session header is 400. The first DELETE with it ends the session, and a
  // repeat finds nothing, giving 404, as does any later request in that session.
  EXPECT_EQ(c->Delete("/mcp", inSession)->status, 200);
  EXPECT_EQ(c->Delete("/mcp", inSession)->status, 404);
  auto after =
      c->Post("/mcp", inSession, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

TEST_F(HTTPTest, CallsAnswerAsAnEventStreamOrAsJSON) {
  HTTPServer server(standIn_.handler());
  ASSERT_TRUE(server.error().empty()) << server.error();
  auto c = server.client();
  std::string sid = initialize(*c);
  auto both = with(kBoth, "Mcp-Session-Id", sid);

  // With both types acceptable, a tool call is answered as an event stream holding one "message"
  // event whose data line is the whole JSON-RPC response.
  auto streamed = c->Post("/mcp", both, httpCallLine("1", R"({"x":1})"), "application/json");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(
      streamed->body,
      "event: message\ndata: "
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"x\":1}"}],"structuredContent":{"echo":true}}})"
      "\n\n");

  auto plain = c->Post("/mcp", with({{"Accept", "application/json"}}, "Mcp-Session-Id", sid),
                       httpCallLine("2", "{}"), "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(plain->body.rfind(R"({"jsonrpc":"2.0","id":2,"result":)", 0), 0u) << plain->body;

  // A ping under the same Accept comes back as plain JSON, so only tool calls choose the stream
  // when both are allowed.
  auto ping =
      c->Post("/mcp", both, R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "application/json");
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json");
  // When the client accepts only the event stream, even a ping is framed as an SSE event.
  auto streamOnly = c->Post("/mcp", with({{"Accept", "text/event-stream"}}, "Mcp-Session-Id", sid),
                            R"({"jsonrpc":"2.0","id":4,"method":"ping"})", "application/json");
  EXPECT_EQ(streamOnly->body,
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n\n");
}

TEST_F(HTTPTest, CancelledNotificationReachesACallOfItsSession) {
  HTTPServer server(standIn_.handler());
  auto c = server.client();
  std::string sid = initialize(*c);
  auto both = with(kBoth, "Mcp-Session-Id", sid);
  // The first client is blocked inside the call, so the cancellation goes over a second client,
  // sent only once the handler reports it is running.
  std::thread canceller([&] {
    while (standIn_.running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto c2 = server.client();
    c2->Post("/mcp", both,
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})",
             "application/json");
  });
  // The string id "w" must match the requestId of the cancelled notification for the cancellation
  // to find this call.
  auto r = c->Post("/mcp", both, httpCallLine("\"w\"", "\"wait\""), "application/json");
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("text":"cancelled")"), std::string::npos) << r->body;
  EXPECT_EQ(standIn_.cancelled.load(), 1);
}

TEST_F(HTTPTest, BearerTokensAndScopes) {
  Auth auth;
  // A token added with no scope list gets every scope, which the full-token case below shows as
  // "run artifacts url".
  auth.add("full-token");
  auth.add("reader", {"artifacts"});
  auth.add("runner", {"run"});
  testing::HTTPServerOptions o;
  o.auth = auth;
  HTTPServer server(standIn_.handler(), o);
  ASSERT_TRUE(server.error().empty()) << server.error();
  auto c = server.client();

  // Without a token even initialize is refused, with a plain-text 401 and a WWW-Authenticate
  // challenge.
  auto anonymous = c->Post("/mcp", kBoth, std::string(kHTTPInit), "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->get_header_value("WWW-Authenticate"),
            R"(Bearer realm="orvinta-mcp", charset="UTF-8")");
  EXPECT_EQ(anonymous->body, "authentication required: send Authorization: Bearer <token>\n");
  EXPECT_EQ(anonymous->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // An empty token, an unknown token, the Basic scheme and a bare token without a scheme are each
  // rejected with 401.
  for (const char* bad : {"Bearer ", "Bearer wrong", "Basic full-token", "full-token"}) {
    auto r = c->Post("/mcp", with(kBoth, "Authorization", bad), std::string(kHTTPInit),
                     "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << bad;
  }
  // The /mcp endpoint needs the "run" scope; a valid token that lacks it gets 403 instead of 401.
  auto reader = c->Post("/mcp", with(kBoth, "Authorization", "Bearer reader"),
                        std::string(kHTTPInit), "application/json");
  EXPECT_EQ(reader->status, 403);
  EXPECT_EQ(reader->body, "forbidden: token lacks the \"run\" scope\n\n");

  auto run = server.store().newRun();
  ASSERT_TRUE(run);
  testing::writeFile(run->dir + "/report.html", "<p>");
  std::string page = "/artifacts/" + run->id + "/report.html";
  // Artifact pages need the "artifacts" scope, so the same page goes through 401, 403 and 200 as
  // the token changes.
  EXPECT_EQ(c->Get(page)->status, 401);
  EXPECT_EQ(c->Get(page, {{"Authorization", "Bearer runner"}})->status, 403);
  EXPECT_EQ(c->Get(page, {{"Authorization", "Bearer runner"}})->body,
            "forbidden: token lacks the \"artifacts\" scope\n\n");
  EXPECT_EQ(c->Get(page, {{"Authorization", "Bearer reader"}})->status, 200);
  // An unknown path is 404 even without a token, so the token check applies only to known routes.
  EXPECT_EQ(c->Get("/elsewhere")->status, 404);

  // The scope set reaches the tool: "runner" may not use URL sources.
  for (auto [token, want] :
       {std::pair{"bearer runner", "run "}, std::pair{"Bearer full-token", "run artifacts url "}}) {
    // The lowercase "bearer" scheme is accepted. The "scopes" argument makes the StandIn tool echo
    // the scope set the call received, each name followed by a space.
    auto h = with(kBoth, "Authorization", token);
    std::string sid = initialize(*c, h);
    ASSERT_FALSE(sid.empty()) << token;
    auto r = c->Post("/mcp", with(h, "Mcp-Session-Id", sid), httpCallLine("1", "\"scopes\""),
                     "application/json");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(std::string(R"("text":")") + want + "\""), std::string::npos)
        << token << ": " << r->body;
  }
}

// With no Auth configured, calls receive all three scopes.
TEST_F(HTTPTest, WithoutTokensEverythingIsOpen) {
  HTTPServer server(standIn_.handler());
  auto c = server.client();
  std::string sid = initialize(*c);
  ASSERT_FALSE(sid.empty());
  auto r = c->Post("/mcp", with(kBoth, "Mcp-Session-Id", sid), httpCallLine("1", "\"scopes\""),
                   "application/json");
  EXPECT_NE(r->body.find(R"("text":"run artifacts url ")"), std::string::npos) << r->body;
}

TEST_F(HTTPTest, OriginAndHostAreChecked) {
  testing::HTTPServerOptions o;
  o.baseURL = "https://reports.example.com/";
  HTTPServer server(standIn_.handler(), o);
  ASSERT_TRUE(server.error().empty()) << server.error();
  auto c = server.client();
  struct Case {
    const char* header;
    std::string value;
    int status;
  };
  // Loopback origins and the server's own address pass alongside the configured base origin. A
  // Host for another name is refused even with the right port.
  const Case cases[] = {
      {"Origin", "https://evil.example", 403},
      {"Origin", "null", 403},
      {"Origin", "http://localhost:5173", 200},
      {"Origin", "http://" + server.addr(), 200},
      {"Origin", "https://reports.example.com", 200},
      {"Host", "evil.example:" + std::to_string(server.port()), 403},
      {"Host", "reports.example.com", 200},
      {"Host", "localhost:" + std::to_string(server.port()), 200},
  };
  for (const Case& k : cases) {
    httplib::Headers h = kBoth;
    h.emplace(k.header, k.value);
    auto r = c->Post("/mcp", h, std::string(kHTTPInit), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.header << ": " << k.value;
    if (k.status == 403) {
      EXPECT_EQ(r->body.rfind("forbidden: request ", 0), 0u) << r->body;
    }
  }
  // Artifact links from other sites are refused too.
  auto art = c->Get("/artifacts/x", {{"Origin", "https://evil.example"}});
  // The origin check runs on artifact routes before any lookup, so a missing artifact still yields
  // 403 rather than 404.
  EXPECT_EQ(art->status, 403);
}

// The fake clock drives the server's notion of time, so directory ages and the sweep interval are
// tested without real waiting.
TEST_F(HTTPTest, EveryCallSweepsTheStore) {
  FakeClock clock;
  testing::HTTPServerOptions o;
  o.now = clock.func();
  HTTPServer server(standIn_.handler(), o);
  auto c = server.client();
  std::string sid = initialize(*c);
  auto both = with(kBoth, "Mcp-Session-Id", sid);
  // Creates a directory in the store named by 32 repeats of one digit, shaped like a run id so the
  // sweep considers it.
  auto stale = [&](char digit) {
    std::string dir = server.store().dir() + "/" + std::string(32, digit);
    std::filesystem::create_directories(dir);
    return dir;
  };
  std::string first = stale('1');
  // After two fake hours the first directory counts as stale, and even a call whose tool reports
  // isError removes it.
  clock.advance(std::chrono::hours(2));
  // A call that fails sweeps as well as one that succeeds.
  auto failed = c->Post("/mcp", both, httpCallLine("1", "\"fail\""), "application/json");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->body.find(R"("isError":true)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(first));

  std::string second = stale('2');
  // The mtime is set three hours before fake now so the directory is already old. The next call
  // still leaves it, because less than kSweepInterval has passed since the last sweep.
  ASSERT_TRUE(testing::setMtime(second, clock.now() - std::chrono::hours(3)));
  c->Post("/mcp", both, httpCallLine("2", "{}"), "application/json");
  EXPECT_TRUE(std::filesystem::exists(second)) << "sweeps are a minute apart";
  // Advancing by exactly kSweepInterval is enough for the next call to sweep again and remove it.
  clock.advance(kSweepInterval);
  c->Post("/mcp", both, httpCallLine("3", "{}"), "application/json");
  EXPECT_FALSE(std::filesystem::exists(second));
}

// Start-up refuses HTTP serving without an artifact dir. It also refuses a wildcard bind without
// auth, and a wildcard bind with auth but no base URL, each with its own message.
TEST_F(HTTPTest, ServeHTTPStartChecks) {
  testing::TempDir tmp;
  auto stdioOnly = NewServer(false, {}, standIn_.handler(), testing::objectSchema());
  ASSERT_TRUE(stdioOnly);
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The server built with its first argument false and an empty config has no artifact store, so
  // ServeHTTP fails before serving anything.
  auto noStore = (*stdioOnly)->ServeHTTP(base::Context::Background(), *l, {});
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Message(), "http transport requires an artifact dir");

  Config cfg;
  cfg.ArtifactDir = tmp / "a";
  auto http = NewServer(true, cfg, standIn_.handler(), testing::objectSchema());
  ASSERT_TRUE(http);
  auto wild = Listener::Listen("0.0.0.0:0");
  ASSERT_TRUE(wild);
  auto refused = (*http)->ServeHTTP(base::Context::Background(), *wild, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("refusing to bind \"0.0.0.0:", 0), 0u);
  auto noBase = (*http)->ServeHTTP(base::Context::Background(), *wild, {.AuthEnabled = true});
  ASSERT_FALSE(noBase);
  EXPECT_EQ(noBase.error().Message(),
            "external bind " + wild->Addr() +
                " needs --base-url: the wildcard listener address is not a routable artifact URL");
}

TEST_F(HTTPTest, BaseURLIsDerivedFromTheListener) {
  HTTPServer server(standIn_.handler());
  auto c = server.client();
  ASSERT_FALSE(initialize(*c).empty());
  EXPECT_EQ(server.server().config().BaseURL, "http://" + server.addr());
}

TEST_F(HTTPTest, ShutdownIsQuickWhenIdle) {
  HTTPServer server(standIn_.handler());
  auto c = server.client();
  ASSERT_FALSE(initialize(*c).empty());  // leaves an idle keep-alive connection
  auto t0 = std::chrono::steady_clock::now();
  // Stop returns "ok" well under two seconds even with a keep-alive connection still open, so idle
  // connections do not wait out the grace.
  EXPECT_EQ(server.Stop(), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(HTTPTest, ShutdownCancelsCallsAfterTheGrace) {
  HTTPServer server(standIn_.handler());
  auto c = server.client();
  std::string sid = initialize(*c);
  // The call waits inside the handler until cancelled; it runs on its own thread so the test can
  // stop the server meanwhile.
  std::thread caller([&] {
    c->Post("/mcp", with(kBoth, "Mcp-Session-Id", sid), httpCallLine("1", "\"wait\""),
            "application/json");
  });
  while (standIn_.running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  // A call still running makes Stop wait the full kShutdownGrace, then report the deadline error
  // and cancel the call; the upper bound allows three seconds of slack.
  EXPECT_EQ(server.Stop(), "shutdown HTTP server: context deadline exceeded");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kShutdownGrace);
  EXPECT_LT(took, kShutdownGrace + std::chrono::seconds(3));
  caller.join();
  EXPECT_EQ(standIn_.cancelled.load(), 1);
}

}  // namespace
}  // namespace orvinta::mcpserver

namespace orvinta::mcpserver {
namespace {

// A request body that no route reads is never parsed as the next request on the same connection.
TEST_F(HTTPTest, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  HTTPServer server(standIn_.handler());
  RawConn conn(server.port());
  ASSERT_TRUE(conn.ok());
  // The body of a GET, which no route reads, holds a second request.
  std::string smuggled = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Content-Length covers the smuggled request exactly, so those bytes belong to the GET's body.
  // The server answers 404 once and closes rather than reading on.
  ASSERT_TRUE(conn.send("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled));
  bool closed = false;
  std::string got = conn.readAll(std::chrono::milliseconds(3000), closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 404", 0), 0u) << got;
  // A second status line anywhere after the start would mean the smuggled GET was answered.
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
}

// A single connection serves at most 1000 requests; pipelined requests past that are dropped when
// the connection closes.
TEST_F(HTTPTest, PipelinedRequestsAreAnsweredUpToTheConnectionLimit) {
  HTTPServer server(standIn_.handler());
  RawConn conn(server.port());
  ASSERT_TRUE(conn.ok());
  std::string requests;
  // 1100 requests are sent at once, 100 more than the limit, so the last answer must be the one
  // that closes the connection.
  for (int i = 0; i < 1100; ++i) {
    requests += "GET /nowhere-" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  ASSERT_TRUE(conn.send(requests));
  bool closed = false;
  std::string got = conn.readAll(std::chrono::milliseconds(5000), closed);
  EXPECT_TRUE(closed);
  size_t answers = 0;
  for (size_t at = got.find("HTTP/1.1 404 Not Found\r\n"); at != std::string::npos;
       at = got.find("HTTP/1.1 404 Not Found\r\n", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 1000u);
  // The first and last positions of "Connection: close" coincide, so exactly one answer carries
  // it, the 1000th, whose 404 body follows it.
  EXPECT_EQ(got.find("Connection: close"), got.rfind("Connection: close")) << "only the last";
  EXPECT_NE(got.rfind("Connection: close\r\n\r\n404 page not found\n"), std::string::npos);
}

// Each limit or framing fault gets a fixed status line, a Connection: close header and a short
// plain body, and then the connection is closed.
TEST_F(HTTPTest, RequestsBeyondTheLimitsAreRefusedAndClosed) {
  HTTPServer server(standIn_.handler());
  ASSERT_TRUE(server.error().empty()) << server.error();
  std::string manyFields;
  // The loop runs from 0 through kMaxHeaderFields, giving one field more than the limit even
  // before Host is counted.
  for (size_t i = 0; i <= kMaxHeaderFields; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
  };
  // The target is "/" plus kMaxTargetBytes letters, one byte over. Both Content-Length and chunked
  // framing on one request is refused as ambiguous. With Expect: 100-continue the 413 comes from
  // the announced length alone, before any body is sent. The chunk-size line is hex, announcing
  // 5242880 bytes against the 4194304 limit.
  const Case cases[] = {
      {"a target over the limit",
       "GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long", "request URI too long\n"},
      {"too many fields", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manyFields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
      {"headers over the limit",
       "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(kMaxHeaderBytes, 'b') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"a length and chunks",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"an announced body over the limit",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nExpect: "
       "100-continue\r\nContent-Length: " +
           std::to_string(kMaxRequestBodyBytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large",
       "request body larger than " + std::to_string(kMaxRequestBodyBytes) + " bytes\n"},
      {"chunks over the limit",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n500000\r\n",
       "HTTP/1.1 413 Payload Too Large",
       "request body larger than " + std::to_string(kMaxRequestBodyBytes) + " bytes\n"},
  };
  // A fresh connection per case, because every one of these answers closes its connection.
  for (const Case& k : cases) {
    RawConn conn(server.port());
    ASSERT_TRUE(conn.ok());
    conn.send(k.request);
    bool closed = false;
    std::string got = conn.readAll(std::chrono::milliseconds(3000), closed);
    EXPECT_TRUE(closed) << k.name;
    EXPECT_EQ(got.substr(0, got.find("\r\n")), k.statusLine) << k.name;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << k.name;
    // The body is everything after the blank line ending the headers and must match exactly.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), k.body) << k.name;
  }
}

// The header deadline covers the whole header block, so a slow trickle that keeps each read short
// is still cut off.
TEST_F(HTTPTest, HeadersMustArriveWithinTheLimit) {
  HTTPServer server(standIn_.handler());
  RawConn conn(server.port());
  ASSERT_TRUE(conn.ok());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // One header byte a second keeps every single read short, but not the
  // headers as a whole.
  bool closed = false;
  // Each pass sends one byte and then reads for up to a second; the loop gives up at twice
  // kHeaderTimeout if the server never closes.
  while (!closed && std::chrono::steady_clock::now() - t0 < kHeaderTimeout * 2) {
    conn.send("X");
    conn.readAll(std::chrono::milliseconds(1000), closed);
  }
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  // The one-second lower slack allows for the read wait that ends each pass; the upper bound
  // allows three seconds past the deadline.
  EXPECT_GE(took, kHeaderTimeout - std::chrono::seconds(1));
  EXPECT_LT(took, kHeaderTimeout + std::chrono::seconds(3));
}

}  // namespace
}  // namespace orvinta::mcpserver
