// The chat client against the fake chat-completions service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "llm/client.h"
#include "llm/internal/client.h"
#include "support/fake_llm.h"

namespace orvinta::llm {
namespace {

using fakellm::Reply;
using internal::ClientPeer;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "sk-test-secret";

Client clientFor(const fakellm::Server& s, Config cfg = {}) {
  if (cfg.BaseURL.empty()) cfg.BaseURL = s.BaseURL();
  if (cfg.Model.empty()) cfg.Model = "test-model";
  Client c = New(cfg);
  c.WithBackoff([](int) { return base::Duration(1ms); });
  return c;
}

Client keyedClient(const fakellm::Server& s) {
  return clientFor(s, Config{.APIKey = std::string(kKey)});
}

std::vector<Message> twoMessages() {
  return {{.Role = "system", .Content = "Rules <a> & more"}, {.Role = "user", .Content = "Data"}};
}

// A parser that keeps what it was given.
struct Captured {
  std::string json;
  Client::Parser parser() {
    return [this](std::string_view j) -> base::Expected<void> {
      json = std::string(j);
      return {};
    };
  }
};

std::string errorText(const base::Expected<void>& r) { return r ? "ok" : r.error().Message(); }

auto elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

TEST(Client, RequestBodyAndHeaders) {
  struct Case {
    const char* name;
    std::string key;
    int64_t maxTokens;
    std::string bodyTail;
    std::optional<std::string> auth;
  };
  const Case cases[] = {
      {"key and no answer limit", "sk-1", 0, R"("response_format":{"type":"json_object"}})",
       "Bearer sk-1"},
      {"key trimmed, answer limit sent", " \tsk-2\n", 512,
       R"("response_format":{"type":"json_object"},"max_tokens":512})", "Bearer sk-2"},
      {"blank key sends no header", "   ", 0, R"("response_format":{"type":"json_object"}})",
       std::nullopt},
      {"empty key sends no header", "", 0, R"("response_format":{"type":"json_object"}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakellm::Server s;
    s.Queue({Reply::Chat("{}")});
    Client cl = clientFor(s, Config{.APIKey = c.key, .MaxOutputTokens = c.maxTokens});
    Captured got;
    ASSERT_EQ(errorText(ClientPeer::CallJSON(cl, base::Context::Background(), twoMessages(),
                                             got.parser())),
              "ok");
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const fakellm::Request& r = reqs[0];
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, "/v1/chat/completions");
    EXPECT_EQ(r.Body, std::string(R"({"model":"test-model","messages":[)") +
                          R"({"role":"system","content":"Rules \u003ca\u003e \u0026 more"},)" +
                          R"({"role":"user","content":"Data"}],"temperature":0,)" + c.bodyTail);
    std::vector<std::string> keys = {"model", "messages", "temperature", "response_format"};
    if (c.maxTokens > 0) keys.push_back("max_tokens");
    EXPECT_EQ(r.BodyKeys(), keys);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), c.auth);
  }
}

// Ping's outcome and the number of requests for scripted reply sequences.
TEST(Client, StatusesSentinelsAndAttempts) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string error;  // "ok" or the exact text
    const base::Error* sentinel;
    size_t requests;
  };
  const Case cases[] = {
      {"401", {Reply::Status(401)}, "llm: authentication failed: HTTP 401", &ErrAuth(), 1},
      {"403",
       {Reply::Status(403, R"({"error":"denied"})")},
       "llm: authentication failed: HTTP 403",
       &ErrAuth(),
       1},
      {"404", {Reply::Status(404)}, "llm: unexpected HTTP status: HTTP 404", &ErrHTTPStatus(), 1},
      {"400", {Reply::Status(400)}, "llm: unexpected HTTP status: HTTP 400", &ErrHTTPStatus(), 1},
      {"503 three times",
       {Reply::Status(503)},
       "llm: unexpected HTTP status: HTTP 503",
       &ErrHTTPStatus(),
       3},
      {"500 then 502 then 200",
       {Reply::Status(500), Reply::Status(502), Reply::Chat("{}")},
       "ok",
       nullptr,
       3},
      {"429 is retried", {Reply::Status(429), Reply::Chat("{}")}, "ok", nullptr, 2},
      {"429 three times",
       {Reply::Status(429)},
       "llm: unexpected HTTP status: HTTP 429",
       &ErrHTTPStatus(),
       3},
      {"a redirect status without a location",
       {Reply::Status(304)},
       "llm: unexpected HTTP status: HTTP 304",
       &ErrHTTPStatus(),
       1},
      {"non-JSON body",
       {Reply::Raw("<html>busy</html>", "text/html")},
       "llm: malformed API response: invalid JSON: invalid character '<' looking for beginning "
       "of value at byte 0",
       &ErrMalformedResponse(),
       1},
      {"cut JSON body",
       {Reply::Raw(R"({"choices":[{"message":)")},
       "llm: malformed API response: invalid JSON: unbalanced document",
       &ErrMalformedResponse(),
       1},
      {"no choices",
       {Reply::NoChoices()},
       "llm: empty response: no choices in API response",
       &ErrEmptyResponse(),
       1},
      {"empty 200 body",
       {Reply::Raw("")},
       "llm: malformed API response: invalid JSON: EOF",
       &ErrMalformedResponse(),
       1},
      {"dropped connection, then a reply",
       {Reply::DropConnection(), Reply::Chat("{}")},
       "ok",
       nullptr,
       2},
      {"cut during the body, then a reply",
       {Reply::DropAfterHeaders(), Reply::Chat("{}")},
       "ok",
       nullptr,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakellm::Server s;
    s.Queue(c.replies);
    auto r = keyedClient(s).Ping(base::Context::Background());
    EXPECT_EQ(errorText(r), c.error);
    if (c.sentinel != nullptr && !r) {
      EXPECT_TRUE(r.error().Is(*c.sentinel));
      EXPECT_EQ(r.error().Message().find(kKey), std::string::npos);
    }
    EXPECT_EQ(s.RequestCount(), c.requests);
  }
}

TEST(Client, DroppedConnectionsAreNetworkErrorsAfterThreeAttempts) {
  for (Reply drop : {Reply::DropConnection(), Reply::DropAfterHeaders()}) {
    fakellm::Server s;
    s.Queue({drop});
    auto r = keyedClient(s).Ping(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNetwork()));
    EXPECT_TRUE(r.error().Message().starts_with("llm: network error: Post \"" + s.BaseURL() +
                                                "/chat/completions\": "))
        << r.error().Message();
    EXPECT_EQ(s.RequestCount(), 3u);
  }
}

TEST(Client, BaseURLsThatCannotWork) {
  struct Case {
    const char* name;
    std::string baseURL;
    std::string errorPrefix;
    const base::Error* sentinel;  // nullptr: none of the sentinels
  };
  const Case cases[] = {
      {"bare host and port", "localhost:4000",
       R"(llm: network error: Post "localhost:4000/chat/completions": unsupported protocol scheme "localhost")",
       &ErrNetwork()},
      {"ftp", "ftp://127.0.0.1:1/v1",
       R"(llm: network error: Post "ftp://127.0.0.1:1/v1/chat/completions": unsupported protocol scheme "ftp")",
       &ErrNetwork()},
      {"a port that is not a number, with a password", "http://user:pw@h:port/v1",
       R"(llm: build request: parse "[unparsable-url]": invalid port ":port" after host)", nullptr},
      {"address and port without scheme", "127.0.0.1:4000",
       R"(llm: build request: parse "127.0.0.1:4000/chat/completions": first path segment in URL cannot contain colon)",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int waits = 0;
    Client cl = New(Config{.BaseURL = c.baseURL, .APIKey = "k", .Model = "m"});
    cl.WithBackoff([&](int) {
      ++waits;
      return base::Duration(1ms);
    });
    auto r = cl.Ping(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.errorPrefix);
    for (const base::Error* s : {&ErrNetwork(), &ErrTimeout(), &ErrHTTPStatus()}) {
      EXPECT_EQ(r.error().Is(*s), s == c.sentinel);
    }
    EXPECT_EQ(waits, 0) << "retried";
  }
}

TEST(Client, TLSFailureIsNotRetried) {
  fakellm::Server s;  // speaks plain HTTP
  int waits = 0;
  Client cl = New(Config{.BaseURL = "https://127.0.0.1:" + std::to_string(s.Port()) + "/v1",
                         .APIKey = "k",
                         .Model = "m"});
  cl.WithBackoff([&](int) {
    ++waits;
    return base::Duration(1ms);
  });
  auto r = cl.Ping(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNetwork()));
  EXPECT_NE(r.error().Message().find("tls: "), std::string::npos) << r.error().Message();
  EXPECT_EQ(waits, 0);
}

TEST(Client, ConnectionRefusedIsRetriedAndScrubbed) {
  int waits = 0;
  // Port 1 on the loopback address refuses connections.
  Client cl = New(Config{.BaseURL = "http://user:hunter2@127.0.0.1:1/v1?api-key=abc#frag",
                         .APIKey = "k",
                         .Model = "m"});
  cl.WithBackoff([&](int) {
    ++waits;
    return base::Duration(1ms);
  });
  auto r = cl.Ping(base::Context::Background());
  ASSERT_FALSE(r);
  const std::string& text = r.error().Message();
  EXPECT_TRUE(r.error().Is(ErrNetwork()));
  EXPECT_TRUE(
      text.starts_with(R"(llm: network error: Post "http://127.0.0.1:1/v1/chat/completions": )"))
      << text;
  for (std::string_view secret : {"hunter2", "user", "api-key", "abc", "frag"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(waits, 2);
}

TEST(Client, RedirectLoopEndsAsOneNetworkError) {
  fakellm::Server s;
  s.Queue({Reply::Redirect("/v1/chat/completions", 307)});
  int waits = 0;
  Client cl = keyedClient(s);
  cl.WithBackoff([&](int) {
    ++waits;
    return base::Duration(1ms);
  });
  auto r = cl.Ping(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNetwork()));
  EXPECT_NE(r.error().Message().find("stopped after 10 redirects"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(s.RequestCount(), 11u);  // the request and ten redirects
}

TEST(Client, RedirectToAnotherSchemeIsRefused) {
  fakellm::Server s;
  s.Queue({Reply::Redirect("file:///etc/passwd", 307)});
  auto r = keyedClient(s).Ping(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNetwork()));
  EXPECT_NE(r.error().Message().find("unsupported protocol scheme"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(s.RequestCount(), 1u);
}

TEST(Client, KeyStaysWithItsHostAcrossRedirects) {
  fakellm::Server other;
  other.Queue({Reply::Chat("{}")});
  fakellm::Server first;
  first.Queue({Reply::Redirect(other.BaseURL() + "/chat/completions", 307)});
  ASSERT_TRUE(keyedClient(first).Ping(base::Context::Background()));
  ASSERT_EQ(first.RequestCount(), 1u);
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(first.Requests()[0].Header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(other.Requests()[0].Body, first.Requests()[0].Body);

  // The same host and port keeps it.
  fakellm::Server self;
  self.On("", {Reply::Redirect("/v2/chat/completions", 308), Reply::Chat("{}")});
  ASSERT_TRUE(keyedClient(self).Ping(base::Context::Background()));
  ASSERT_EQ(self.RequestCount(), 2u);
  EXPECT_EQ(self.Requests()[1].Path, "/v2/chat/completions");
  EXPECT_EQ(self.Requests()[1].Header("Authorization"), "Bearer " + std::string(kKey));
}

TEST(Client, DeadlineCutsARequestInFlight) {
  fakellm::Server s;
  s.Queue({Reply::Chat("{}").After(5s)});
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = keyedClient(s).Ping(ctx);
  EXPECT_LT(elapsedSince(start), 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(r.error().Message(), "llm: timeout: Post \"" + s.BaseURL() +
                                     "/chat/completions\": context deadline exceeded");
  EXPECT_EQ(s.RequestCount(), 1u);
}

TEST(Client, CancellationEndsARequestInFlight) {
  fakellm::Server s;
  s.Queue({Reply::Chat("{}").Held()});
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    s.WaitForRequests(1, 5s);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = keyedClient(s).Ping(ctx);
  canceller.join();
  EXPECT_LT(elapsedSince(start), 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  EXPECT_TRUE(r.error().Message().ends_with(": context canceled")) << r.error().Message();
  s.ReleaseAll();
}

TEST(Client, CancellationDuringBackoff) {
  fakellm::Server s;
  s.Queue({Reply::Status(503)});
  Client cl = keyedClient(s);
  cl.WithBackoff([](int) { return base::Duration(10s); });
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    s.WaitForRequests(1, 5s);
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = cl.Ping(ctx);
  canceller.join();
  EXPECT_LT(elapsedSince(start), 3s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "llm: timeout: context canceled");
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_EQ(s.RequestCount(), 1u);
}

TEST(Client, NoRetryWhenItCannotFitBeforeTheDeadline) {
  fakellm::Server s;
  s.Queue({Reply::Status(503)});
  Client cl = New(Config{.BaseURL = s.BaseURL(), .APIKey = "k", .Model = "m"});  // real back-off
  auto ctx = base::Context::Background().WithTimeout(1200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = cl.Ping(ctx);
  EXPECT_LT(elapsedSince(start), 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "llm: timeout: no budget left for retry after llm: unexpected HTTP status: HTTP 503");
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_TRUE(r.error().Is(ErrHTTPStatus()));
  EXPECT_EQ(s.RequestCount(), 1u);
}

TEST(Client, ReplyBodyCap) {
  struct Case {
    size_t bodyBytes;
    bool ok;
  };
  for (Case c : {Case{999, true}, Case{1000, true}, Case{1001, false}, Case{50000, false}}) {
    SCOPED_TRACE(c.bodyBytes);
    fakellm::Server s;
    s.Queue({Reply::Streamed(c.bodyBytes)});
    Client cl = keyedClient(s);
    cl.WithReplyLimit(1000);
    auto r = cl.Ping(base::Context::Background());
    EXPECT_EQ(r.has_value(), c.ok) << errorText(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrMalformedResponse()));
    }
    EXPECT_EQ(s.RequestCount(), 1u);
  }
}

TEST(Client, CallJSONCutsTheObjectOutOfProse) {
  fakellm::Server s;
  s.Queue({Reply::ChatWithUsage("Sure: {\"a\": {\"b\": \"}\"}} done", 120, 30)});
  Client cl = keyedClient(s);
  std::vector<int64_t> payloads;
  std::vector<Usage> usages;
  std::vector<std::string> raws;
  cl.WithPayloadObserver([&](int64_t n) { payloads.push_back(n); });
  cl.WithUsageObserver([&](const Usage& u) { usages.push_back(u); });
  cl.WithRawObserver([&](std::string_view t) { raws.emplace_back(t); });
  Captured got;
  ASSERT_EQ(
      errorText(ClientPeer::CallJSON(cl, base::Context::Background(), twoMessages(), got.parser())),
      "ok");
  EXPECT_EQ(got.json, R"({"a": {"b": "}"}})");
  EXPECT_EQ(payloads, std::vector<int64_t>{static_cast<int64_t>(s.Requests()[0].Body.size())});
  EXPECT_EQ(usages, (std::vector<Usage>{Usage{120, 30}}));
  EXPECT_TRUE(raws.empty());
}

TEST(Client, CallJSONReplyFaults) {
  struct Case {
    const char* name;
    Reply reply;
    bool parserFails;
    std::string error;
  };
  const Case cases[] = {
      {"no object", Reply::Chat("I cannot help."), false,
       "llm: model output failed validation: no JSON object in model output "
       "(finish_reason=\"stop\", output 14 bytes, head \"I cannot help.\", tail \"I cannot "
       "help.\")"},
      {"cut by the token limit", Reply::Chat("{\"a\": [1, 2", "length"), false,
       "llm: model output failed validation: output truncated by token limit: unbalanced braces "
       "in model output (finish_reason=\"length\", output 11 bytes, head \"{\\\"a\\\": [1, 2\", "
       "tail \"{\\\"a\\\": [1, 2\")"},
      {"unbalanced without the limit", Reply::Chat("{\"a\": 1"), false,
       "llm: model output failed validation: unbalanced braces in model output "
       "(finish_reason=\"stop\", output 7 bytes, head \"{\\\"a\\\": 1\", tail \"{\\\"a\\\": 1\")"},
      {"empty text", Reply::Chat(""), false,
       "llm: model output failed validation: no JSON object in model output "
       "(finish_reason=\"stop\", output 0 bytes, head \"\", tail \"\")"},
      {"parser rejects", Reply::Chat("{\"x\":1}"), true,
       "llm: model output failed validation: plan: missing sections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakellm::Server s;
    s.Queue({c.reply});
    Client cl = keyedClient(s);
    std::vector<std::string> raws;
    int usages = 0;
    cl.WithRawObserver([&](std::string_view t) { raws.emplace_back(t); });
    cl.WithUsageObserver([&](const Usage& u) {
      ++usages;
      EXPECT_EQ(u, Usage{});  // the reply carries none
    });
    auto parser = [&](std::string_view) -> base::Expected<void> {
      if (c.parserFails) return base::Unexpected("plan: missing sections");
      return {};
    };
    auto r = ClientPeer::CallJSON(cl, base::Context::Background(), twoMessages(), parser);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(r.error().Is(ErrInvalidOutput()));
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(usages, 1);
    EXPECT_EQ(s.RequestCount(), 1u);
  }
}

TEST(Client, ObserversAcrossRetriesAndFailures) {
  fakellm::Server s;
  s.Queue({Reply::Status(500), Reply::Status(500), Reply::ChatWithUsage("{}", 7, 2)});
  Client cl = keyedClient(s);
  int payloads = 0, usages = 0, raws = 0;
  cl.WithPayloadObserver([&](int64_t) { ++payloads; });
  cl.WithUsageObserver([&](const Usage&) { ++usages; });
  cl.WithRawObserver([&](std::string_view) { ++raws; });
  Captured got;
  ASSERT_TRUE(ClientPeer::CallJSON(cl, base::Context::Background(), twoMessages(), got.parser()));
  EXPECT_EQ(payloads, 1);
  EXPECT_EQ(usages, 1);
  EXPECT_EQ(raws, 0);

  // Status errors reach no usage and no raw observer; Ping never the raw one.
  fakellm::Server failing;
  failing.Queue({Reply::Status(401)});
  Client fc = keyedClient(failing);
  fc.WithUsageObserver([&](const Usage&) { ++usages; });
  fc.WithRawObserver([&](std::string_view) { ++raws; });
  EXPECT_FALSE(ClientPeer::CallJSON(fc, base::Context::Background(), twoMessages(), got.parser()));
  fakellm::Server prose;
  prose.Queue({Reply::Chat("no json here")});
  Client pc = keyedClient(prose);
  pc.WithRawObserver([&](std::string_view) { ++raws; });
  EXPECT_TRUE(pc.Ping(base::Context::Background()));
  EXPECT_EQ(usages, 1);
  EXPECT_EQ(raws, 0);
}

TEST(Client, PromptOptionsOnTheWire) {
  const std::string lang =
      "\n\nLANGUAGE: write every human-readable string of your response (narrative, headings, "
      "labels, glossary, descriptions) in ru. JSON keys, enum ids (angle, role), field names and "
      "column values stay as given.";
  const std::string follow =
      "\n\nLANGUAGE: write every human-readable string of your response (narrative, headings, "
      "labels, glossary, descriptions) in the language of the data \u2014 detect it from the "
      "data values and column names. JSON keys, enum ids (angle, role), field names and column "
      "values stay as given.";
  const std::string op =
      "\n\nAdditional operator instructions (apply on top of everything above):\nBe brief.";
  const std::string user = "\n\nAdditional user instructions:\nWhy did sales drop?\n";
  struct Case {
    const char* name;
    PromptOptions options;
    std::string system;
    std::string user;
  };
  const Case cases[] = {
      {"none", {}, "S", "U"},
      {"user only", {.UserExtra = "Why did sales drop?"}, "S", "U" + user},
      {"language", {.Language = "ru"}, "S" + lang, "U"},
      {"language beats following the data",
       {.Language = "ru", .FollowDataLanguage = true},
       "S" + lang,
       "U"},
      {"follow the data", {.FollowDataLanguage = true}, "S" + follow, "U"},
      {"operator and user",
       {.SystemExtra = "Be brief.", .UserExtra = "Why did sales drop?"},
       "S" + op,
       "U" + user},
      {"all",
       {.Language = "ru", .SystemExtra = "Be brief.", .UserExtra = "Why did sales drop?"},
       "S" + lang + op,
       "U" + user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakellm::Server s;
    s.Queue({Reply::Chat("{}")});
    Client cl = keyedClient(s);
    cl.WithPrompts(c.options);
    Captured got;
    std::vector<Message> msgs = {{.Role = "system", .Content = "S"},
                                 {.Role = "user", .Content = "U"},
                                 {.Role = "assistant", .Content = "A"},
                                 {.Role = "user", .Content = "U"}};
    ASSERT_TRUE(ClientPeer::CallJSON(cl, base::Context::Background(), msgs, got.parser()));
    auto sent = s.Requests()[0].Messages();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].second, c.system);
    EXPECT_EQ(sent[1].second, c.user);
    EXPECT_EQ(sent[2].second, "A");
    EXPECT_EQ(sent[3].second, c.user);
  }
}

TEST(Client, PingSendsTheProbeWithoutPromptOptions) {
  fakellm::Server s;
  s.Queue({Reply::Chat("not even JSON")});
  Client cl = keyedClient(s);
  cl.WithPrompts({.Language = "ru", .SystemExtra = "x", .UserExtra = "y"});
  ASSERT_TRUE(cl.Ping(base::Context::Background()));
  auto sent = s.Requests()[0].Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "user");
  EXPECT_EQ(sent[0].second, "Answer with the JSON object {\"ok\":true} only.");
}

TEST(Client, Endpoint) {
  struct Case {
    std::string baseURL;
    std::string endpoint;
  };
  const Case cases[] = {
      {"http://host:8080/api/", "http://host:8080/api/chat/completions"},
      {"http://host:8080/api//", "http://host:8080/api/chat/completions"},
      {"http://host:8080/api", "http://host:8080/api/chat/completions"},
      {"http://host", "http://host/chat/completions"},
      {"https://host/v1?x=1#f", "https://host/v1/chat/completions?x=1#f"},
      {"HTTPS://Host/v1", "https://Host/v1/chat/completions"},
      {"localhost:4000", "localhost:4000/chat/completions"},
      {"127.0.0.1:4000/", "127.0.0.1:4000/chat/completions"},
      {"http://h/%zz", "http://h/%zz/chat/completions"},
      {"", "/chat/completions"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(New(Config{.BaseURL = c.baseURL}).Endpoint(), c.endpoint) << c.baseURL;
  }
}

}  // namespace
}  // namespace orvinta::llm
