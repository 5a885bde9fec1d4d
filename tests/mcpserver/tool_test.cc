/*
 * Tests the generate_report tool layer from the result helpers up to Server::handleCall. The
 * helpers covered are file URIs, run-error mapping, the result JSON and the inline HTML limit. The
 * runSlots queue, which bounds concurrent runs, is tested as well. Call tests build stdio or HTTP
 * servers in a per-test temporary directory and use slowSource, a local HTTP source whose requests
 * stay blocked until released, to hold runs inside their slot while cancellation, queueing and
 * argument checks are observed. The last tests run the whole pipeline, one of them against a fake
 * model service set up through environment variables by modelEnvironment.
 */
#include "mcpserver/tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/parallel.h"
#include "helpers.h"
#include "jsonx/value.h"
#include "llm/client.h"
#include "mcpserver/server.h"
#include "report/errors.h"
#include "support/fake_llm.h"
#include "url_server.h"

namespace orvinta::mcpserver {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::testServer;

// ---- The answers ----

std::string errorCode(const ToolResult& r) {
  // Reads structured.error.code and gives an empty string when the error object or its code is
  // absent, so a comparison fails cleanly instead of dereferencing nothing.
  auto e = r.structured.Find("error");
  if (!e) return "";
  auto c = e->Find("code");
  return c ? std::string(c->String()) : "";
}

std::string errorMessage(const ToolResult& r) {
  auto e = r.structured.Find("error");
  if (!e) return "";
  auto m = e->Find("message");
  return m ? std::string(m->String()) : "";
}

// The cases show what fileURI does: space, '?', '#' and '%' are percent-encoded, non-ASCII names
// are encoded byte by byte in UTF-8, characters like '+', ',', ';', '=', '@', '$', '&', ':' and
// '~' stay as they are, and a backslashed drive path gets forward slashes and a leading slash.
TEST(FileURI, EscapesThePathAndRootsIt) {
  struct Case {
    std::string_view path, uri;
  };
  const Case cases[] = {
      {"/tmp/r/report.html", "file:///tmp/r/report.html"},
      {"/tmp/my reports/r.html", "file:///tmp/my%20reports/r.html"},
      {"/tmp/a?b#c%d.html", "file:///tmp/a%3Fb%23c%25d.html"},
      {"/tmp/отчёт.html", "file:///tmp/%D0%BE%D1%82%D1%87%D1%91%D1%82.html"},
      {"/tmp/a+b,c;d=e@f$g&h:i~j.html", "file:///tmp/a+b,c;d=e@f$g&h:i~j.html"},
      {"C:\\Users\\r\\report.html", "file:///C:/Users/r/report.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileURI(c.path), c.uri) << c.path;
}

TEST(MapRunError, CodesInOrder) {
  base::Error toolErr = errf(Code::kForbidden, "no");
  base::Error runErr = report::Fail(report::kExitLLMFailed, "model phase failed");
  struct Case {
    std::string name;
    base::Error err;
    Code code;
  };
  // The cases trace the precedence mapRunError follows: a tool error keeps its code through
  // prefixes, a cancellation cause wins over the exit code, a deadline is not a cancellation, and
  // model authentication and timeout causes refine the model exit codes. An error without any code
  // maps to internal.
  const std::vector<Case> cases = {
      {"tool error beneath a wrapper", base::WithPrefix("outer: ", toolErr), Code::kForbidden},
      {"cancellation beneath an exit code",
       report::FailCause(report::kExitLLMFailed, base::ErrCanceled(), "llm: stopped"),
       Code::kCancelled},
      {"a deadline is not a cancellation",
       report::FailCause(report::kExitLLMFailed, base::ErrDeadlineExceeded(), "over budget"),
       Code::kLLMFailed},
      {"input", report::Fail(report::kExitInput, "bad csv"), Code::kParseFailed},
      {"model authentication", report::FailCause(report::kExitLLMConfig, llm::ErrAuth(), "auth"),
       Code::kLLMAuth},
      {"model settings", report::Fail(report::kExitLLMConfig, "no model"), Code::kLLMConfig},
      {"model timeout", report::FailCause(report::kExitLLMFailed, llm::ErrTimeout(), "slow"),
       Code::kLLMTimeout},
      {"model failure", runErr, Code::kLLMFailed},
      {"write", report::Fail(report::kExitWrite, "disk full"), Code::kArtifactWriteFailed},
      {"generic", report::Fail(report::kExitGeneric, "bug"), Code::kInternal},
      {"no code", base::Error("plain"), Code::kInternal},
  };
  for (const Case& c : cases) {
    Error e = mapRunError(c.err);
    EXPECT_EQ(e.Code, c.code) << c.name;
  }
  // The run error's text stands once in the message and once more as the
  // cause in the text block.
  ToolResult r = errorResult(runErr);
  EXPECT_TRUE(r.isError);
  ASSERT_EQ(r.text.size(), 1u);
  EXPECT_EQ(r.text[0], "llm_failed: model phase failed: model phase failed");
  EXPECT_EQ(errorCode(r), "llm_failed");
  EXPECT_EQ(errorMessage(r), "model phase failed");
  EXPECT_FALSE(r.structured.Find("result"));
  // The cause stays reachable through the mapped error.
  EXPECT_TRUE(
      base::Error(mapRunError(report::FailCause(4, llm::ErrTimeout(), "t"))).Is(llm::ErrTimeout()));
}

// The run artifact has an empty Path and no Bytes, the warning holds '<', '>' and '&', and no
// RunID is set, which lets the JSON test check what is left out and what is escaped.
toolResult sampleResult() {
  toolResult t;
  t.Status = "degraded";
  t.Report = artifactRef{
      .URI = "file:///tmp/r.html", .Path = "/tmp/r.html", .MediaType = "text/html", .Bytes = 1234};
  t.RunArtifact =
      artifactRef{.URI = "file:///tmp/r.run.json", .Path = "", .MediaType = "application/json"};
  t.Warnings = {"chart <b> & more"};
  return t;
}

TEST(ToolResultJSON, IndentedEscapedAndStructuredAlike) {
  toolResult t = sampleResult();
  EXPECT_EQ(t.json(), R"({
  "status": "degraded",
  "report": {
    "uri": "file:///tmp/r.html",
    "path": "/tmp/r.html",
    "media_type": "text/html",
    "bytes": 1234
  },
  "run_artifact": {
    "uri": "file:///tmp/r.run.json",
    "media_type": "application/json"
  },
  "warnings": [
    "chart \u003cb\u003e \u0026 more"
  ]
})");
  // Structured() must equal json() parsed back, so the text block and structured content of a
  // result never disagree.
  jsonx::Value s = t.Structured();
  auto parsed = jsonx::Parse(t.json());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(s, *parsed);
  EXPECT_EQ(s.Find("report")->Find("bytes")->Kind(), jsonx::Kind::kNumber);
  EXPECT_FALSE(s.Find("run_id"));
}

// With a 100-byte page, a limit of 100 still inlines the page as a second text block, and a limit
// of 99 turns the call into an error. That error result keeps the finished result under "result",
// so the report can still be found. Without include_html the limit does not matter, even at 1.
TEST(FinishedCall, PageInlineUpToTheLimit) {
  toolResult t = sampleResult();
  const std::string page(100, 'x');
  ToolResult at = finishedCall(t, page, true, 100);
  EXPECT_FALSE(at.isError);
  ASSERT_EQ(at.text.size(), 2u);
  EXPECT_EQ(at.text[0], t.json());
  EXPECT_EQ(at.text[1], page);
  EXPECT_EQ(at.structured, t.Structured());

  ToolResult over = finishedCall(t, page, true, 99);
  EXPECT_TRUE(over.isError);
  ASSERT_EQ(over.text.size(), 1u);
  EXPECT_EQ(errorCode(over), "html_inline_too_large");
  EXPECT_EQ(errorMessage(over),
            "report HTML is 100 bytes, over the inline limit of 99 \u2014 use the report URI "
            "instead");
  ASSERT_TRUE(over.structured.Find("result"));
  EXPECT_EQ(*over.structured.Find("result"), t.Structured());

  ToolResult without = finishedCall(t, page, false, 1);
  EXPECT_FALSE(without.isError);
  EXPECT_EQ(without.text.size(), 1u);
}

// errorResultWithResult attaches the result only when it carries something to find. A status alone
// is left out, and the same result with a 32-character RunID is attached.
TEST(ErrorResult, ResultOnlyWhenItNamesARunOrAPage) {
  toolResult bare;
  bare.Status = "ok";
  ToolResult r = errorResultWithResult(errf(Code::kInternal, "x"), bare);
  EXPECT_FALSE(r.structured.Find("result"));
  bare.RunID = std::string(32, 'a');
  r = errorResultWithResult(errf(Code::kInternal, "x"), bare);
  EXPECT_TRUE(r.structured.Find("result"));
  EXPECT_EQ(r.text[0], "internal: x");
}

// ---- Run slots ----

TEST(RunSlots, WaitersAreServedInArrivalOrder) {
  // The main thread holds the only place, so every waiter started below has to queue.
  runSlots slots(0);  // never fewer than one place
  EXPECT_EQ(slots.Places(), 1);
  ASSERT_TRUE(slots.Acquire(base::Context::Background()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(slots.Acquire(base::Context::Background()));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      slots.Release();
    });
    // Each waiter is queued before the next one starts.
    while (slots.Waiting() != i + 1) std::this_thread::sleep_for(1ms);
  }
  // This release hands the place to the first waiter, and each waiter's own release passes it on,
  // so the recorded order 0, 1, 2, 3 shows first-come, first-served.
  slots.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(slots.InUse(), 0);
}

TEST(RunSlots, AWaiterGivesUpWhenItsContextEnds) {
  // Both places are taken, so the async Acquire has to wait.
  runSlots slots(2);
  ASSERT_TRUE(slots.Acquire(base::Context::Background()));
  ASSERT_TRUE(slots.Acquire(base::Context::Background()));
  base::Context ctx = base::Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&] { return slots.Acquire(ctx); });
  while (slots.Waiting() != 1) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  ctx.Cancel();
  auto r = waiting.get();
  // Returning within 50 ms of the cancel shows a waiter reacts to its context ending rather than
  // noticing it later.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  // The given-up waiter is removed from the queue, so a later Release cannot hand its place to it.
  EXPECT_EQ(slots.Waiting(), 0);

  // A deadline ends the wait too, and an ended context never takes a
  // place that is free only for those already waiting.
  auto timed = slots.Acquire(base::Context::Background().WithTimeout(30ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(base::ErrDeadlineExceeded()));
  // After the timed-out Acquire, releasing one place leaves one in use: the expired waiter did not
  // take the freed place, and the next Acquire gets it.
  slots.Release();
  EXPECT_EQ(slots.InUse(), 1);
  EXPECT_TRUE(slots.Acquire(base::Context::Background()));
  EXPECT_EQ(slots.InUse(), 2);
}

// ---- Calls ----

// A URL source that answers a small CSV, each request held until the test
// lets it go (or the server stops); it counts the requests in flight.
class slowSource {
 public:
  slowSource() {
    // Each request raises inFlight and lifts maxInFlight with a compare-exchange loop, which
    // reloads seen on failure and stops once the maximum is at least now. It then blocks until a
    // release token is left or the server is stopping, and uses up a token only if one is there.
    srv_.routes().Get("/data.csv", [this](const httplib::Request&, httplib::Response& res) {
      int now = ++inFlight;
      int seen = maxInFlight.load();
      while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
      }
      ++requests;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_ > 0 || srv_.stopping; });
        if (released_ > 0) --released_;
      }
      --inFlight;
      ++completed;
      res.set_content("region,units\nNorth,1\n", "text/csv");
    });
    srv_.start();
  }
  // Setting stopping under the mutex and waking every handler lets requests still held return an
  // answer instead of blocking forever.
  ~slowSource() {
    {
      std::lock_guard lock(mu_);
      srv_.stopping = true;
    }
    cv_.notify_all();
  }
  // Tokens can be handed out before requests arrive, as release(10) does, so those requests pass
  // straight through.
  void release(int n = 1) {
    {
      std::lock_guard lock(mu_);
      released_ += n;
    }
    cv_.notify_all();
  }
  std::string url() const { return srv_.url("/data.csv"); }

  // Public counters the tests read: requests counts arrivals, completed counts answers, and
  // maxInFlight is the most requests held at once.
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<int> requests{0};
  std::atomic<int> completed{0};

 private:
  testServer srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
};

// Arguments for a URL source with no_llm set, so the run does not need a model service.
std::string urlArgs(const std::string& url) {
  return R"({"source":{"kind":"url","url":")" + url + R"("},"options":{"no_llm":true}})";
}

constexpr std::string_view kInlineCSV =
    R"({"source":{"kind":"inline","content":"region,units\nNorth,1\n"},"options":{"no_llm":true}})";

class CallTest : public ::testing::Test {
 protected:
  // NewServer(false, ...) builds the stdio server, which writes reports under tmp_/reports. On
  // failure the test is marked failed and nullptr is returned.
  std::unique_ptr<Server> stdioServer(int slots = 1, int64_t inlineLimit = 0) {
    Config cfg;
    cfg.OutDir = tmp_ / "reports";
    cfg.MaxConcurrent = slots;
    cfg.InlineHTMLLimit = inlineLimit;
    cfg.AllowMetaPath = true;
    cfg.Version = "0.0.1-test";
    auto s = NewServer(false, cfg);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // NewServer(true, ...) builds the HTTP server, which writes into tmp_/artifacts and builds URIs
  // from baseURL; leaving auth empty means no tokens are checked.
  std::unique_ptr<Server> httpServer(std::optional<Auth> auth = std::nullopt,
                                     std::string baseURL = "https://reports.example/") {
    Config cfg;
    cfg.ArtifactDir = tmp_ / "artifacts";
    cfg.BaseURL = std::move(baseURL);
    cfg.Auth = std::move(auth);
    auto s = NewServer(true, cfg);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  TempDir tmp_;
};

TEST_F(CallTest, ArgumentsThatAreNotOneValueOrBreakARule) {
  auto s = stdioServer();
  struct Case {
    std::string_view args, code, message;
  };
  // Empty arguments are taken as an object with no source, and the two-value case shows trailing
  // content is refused. Messages are matched by prefix only, because what follows comes from the
  // parser.
  const Case cases[] = {
      {"{", "invalid_params", "arguments are not JSON: "},
      {"{} {}", "invalid_params", "arguments are not JSON: unexpected trailing value"},
      {"", "invalid_params", "source.kind is required"},
      {R"({"source":{"kind":"nope"}})", "invalid_params", "source.kind \"nope\" is unknown"},
      {R"({"source":{"kind":"inline","content":"a","format":"xls"}})", "unsupported_format",
       "source.format"},
  };
  for (const Case& c : cases) {
    ToolResult r = s->handleCall(RequestContext{}, c.args);
    EXPECT_TRUE(r.isError) << c.args;
    EXPECT_EQ(errorCode(r), c.code) << c.args;
    EXPECT_TRUE(errorMessage(r).starts_with(c.message)) << c.args << ": " << errorMessage(r);
  }
}

TEST_F(CallTest, PathSourcesThatCannotBeRead) {
  auto s = stdioServer();
  const std::string fifo = tmp_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(tmp_ / "folder");
  struct Case {
    std::string path, message;
  };
  // A missing file, a directory, a FIFO and /dev/zero all give source_not_found. The two-second
  // bound shows the FIFO is not opened for reading, which would block with no writer, and
  // /dev/zero is not read without end.
  const Case cases[] = {
      {tmp_ / "missing.csv", "source.path " + (tmp_ / "missing.csv") + ": file not found"},
      {tmp_ / "folder", "source.path " + (tmp_ / "folder") + ": not a regular file"},
      {fifo, "source.path " + fifo + ": not a regular file"},
      {"/dev/zero", "source.path /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    ToolResult r =
        s->handleCall(RequestContext{}, R"({"source":{"kind":"path","path":")" + c.path + R"("}})");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.path;
    EXPECT_EQ(errorCode(r), "source_not_found") << c.path;
    EXPECT_EQ(errorMessage(r), c.message);
  }

  // Over HTTP no server file is touched, not even a missing one.
  auto h = httpServer();
  // The HTTP server refuses path sources as forbidden before looking at the path, so even the FIFO
  // is not touched.
  ToolResult r =
      h->handleCall(RequestContext{}, R"({"source":{"kind":"path","path":")" + fifo + R"("}})");
  EXPECT_EQ(errorCode(r), "forbidden");
  EXPECT_EQ(errorMessage(r),
            "path sources are only available over the stdio transport; the HTTP server does not "
            "read server files");
}

TEST_F(CallTest, URLSourcesByTransportAndScope) {
  slowSource src;
  // Tokens are handed out ahead of time so any fetch that does happen finishes at once.
  src.release(10);
  const std::string args = urlArgs(src.url());

  // Authentication on: the "url" scope is needed.
  Auth auth;
  auth.add("secret");
  auto withTokens = httpServer(auth);
  // kScopeRun alone lacks the "url" scope, so the call is refused before the address is looked at.
  ToolResult r = withTokens->handleCall(RequestContext{.scopes = kScopeRun}, args);
  EXPECT_EQ(errorCode(r), "forbidden");
  EXPECT_EQ(errorMessage(r), "url sources require a token with the \"url\" scope");
  // With it, the loopback address is still refused over HTTP.
  r = withTokens->handleCall(RequestContext{.scopes = kAllScopes}, args);
  EXPECT_EQ(errorCode(r), "forbidden");
  EXPECT_TRUE(errorMessage(r).ends_with(": the HTTP server may only fetch public addresses"))
      << errorMessage(r);
  // Without tokens every scope is allowed, the address guard stays.
  r = httpServer()->handleCall(RequestContext{}, args);
  EXPECT_EQ(errorCode(r), "forbidden");
  // No refusal above reached the source, so the scope and address checks come before any fetch.
  EXPECT_EQ(src.requests, 0);

  // Over standard input/output the same URL is fetched and run.
  r = stdioServer()->handleCall(RequestContext{}, args);
  EXPECT_EQ(src.requests, 1);
  EXPECT_NE(errorCode(r), "forbidden");
  EXPECT_NE(errorCode(r), "source_fetch_failed");
}

TEST_F(CallTest, CancelledWhileWaitingForASlotAndDuringTheFetch) {
  slowSource src;
  auto s = stdioServer(1);
  base::Context first = base::Context::Background().WithCancel();
  auto running = std::async(std::launch::async, [&] {
    return s->handleCall(RequestContext{.ctx = first}, urlArgs(src.url()));
  });
  while (src.inFlight != 1) std::this_thread::sleep_for(1ms);

  // Bad arguments are answered at once while the only slot is taken.
  auto t0 = std::chrono::steady_clock::now();
  // The arguments are checked before a slot is requested, so bad arguments are answered within 100
  // ms even though no slot is free.
  ToolResult bad = s->handleCall(RequestContext{}, R"({"source":{}})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(errorCode(bad), "invalid_params");

  base::Context second = base::Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&] {
    return s->handleCall(RequestContext{.ctx = second}, std::string(kInlineCSV));
  });
  // The sleep gives the second call time to queue for the slot before its context is cancelled.
  // Its text block ends with the context's own error as the cause.
  std::this_thread::sleep_for(50ms);
  second.Cancel();
  ToolResult w = waiting.get();
  EXPECT_EQ(errorCode(w), "cancelled");
  EXPECT_EQ(errorMessage(w), "run cancelled while waiting for a slot");
  EXPECT_EQ(w.text[0], "cancelled: run cancelled while waiting for a slot: context canceled");

  // Cancelling the first call during its fetch ends it with "fetch cancelled". No result is
  // attached and the reports folder was never created.
  first.Cancel();
  ToolResult f = running.get();
  EXPECT_EQ(errorCode(f), "cancelled");
  EXPECT_EQ(errorMessage(f), "fetch cancelled");
  EXPECT_FALSE(f.structured.Find("result"));
  // No report was written, and the slot came back.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "reports"));
  src.release(10);
  // The sources are released so this call can finish; not being cancelled shows the slot came back
  // after the cancelled fetch.
  ToolResult again = s->handleCall(RequestContext{}, urlArgs(src.url()));
  EXPECT_NE(errorCode(again), "cancelled");
}

TEST_F(CallTest, SixteenCallsShareTwoSlots) {
  slowSource src;
  auto s = stdioServer(2);
  constexpr int kCalls = 16;
  std::vector<std::future<ToolResult>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(
        std::launch::async, [&] { return s->handleCall(RequestContext{}, urlArgs(src.url())); }));
  }
  // In each round, the test waits up to five seconds until min(2, calls left) downloads are held.
  // It checks that a bad call is still answered at once, releases one download, and waits until
  // that one has completed. With 16 calls the last round expects one download.
  for (int done = 0; done < kCalls; ++done) {
    // Two downloads run, the rest wait for a slot.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (src.inFlight < std::min(2, kCalls - done) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(src.inFlight, std::min(2, kCalls - done));
    auto t0 = std::chrono::steady_clock::now();
    ToolResult bad = s->handleCall(RequestContext{}, R"({"source":{"kind":"inline"}})");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(errorCode(bad), "invalid_params");
    src.release();
    while (src.completed < done + 1) std::this_thread::sleep_for(1ms);
  }
  for (auto& c : calls) {
    ToolResult r = c.get();
    EXPECT_NE(errorCode(r), "cancelled");
    EXPECT_NE(errorCode(r), "source_fetch_failed");
  }
  EXPECT_EQ(src.requests, kCalls);
  // A highest count of two requests held at once shows the slots never let a third run fetch.
  EXPECT_EQ(src.maxInFlight, 2);
}

TEST_F(CallTest, EveryHTTPCallSweepsFailedOrNot) {
  Config cfg;
  cfg.ArtifactDir = tmp_ / "artifacts";
  cfg.BaseURL = "http://127.0.0.1:1";
  const auto now = std::chrono::system_clock::now();
  // The clock is fixed, so the 32-character folder dated two hours back is older than the sweep
  // keeps. It is gone after a call that fails its argument check, so the sweep runs on every HTTP
  // call.
  auto s = NewServer(true, cfg, [now] { return now; });
  ASSERT_TRUE(s) << s.error().Message();
  const std::string old = cfg.ArtifactDir + "/" + std::string(32, '1');
  std::filesystem::create_directory(old);
  ASSERT_TRUE(testing::setMtime(old, now - std::chrono::hours(2)));
  ToolResult r = (*s)->handleCall(RequestContext{}, R"({"source":{}})");
  EXPECT_EQ(errorCode(r), "invalid_params");
  EXPECT_FALSE(std::filesystem::exists(old));
}

// ---- Runs (they need the whole pipeline) ----

TEST_F(CallTest, InlineCSVOverStdio) {
  // Over stdio the answer has no run_id, and report.path lies under tmp_/reports. report.uri is
  // fileURI(path), report.bytes equals the file's size, and the run artifact file exists without a
  // byte count.
  auto s = stdioServer();
  ToolResult r = s->handleCall(RequestContext{}, kInlineCSV);
  ASSERT_FALSE(r.isError) << r.text[0];
  ASSERT_EQ(r.text.size(), 1u);
  // The one text block is the result JSON, so parsing it must give the structured content.
  auto doc = jsonx::Parse(r.text[0]);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, r.structured);
  EXPECT_FALSE(doc->Find("run_id"));
  EXPECT_EQ(doc->Find("status")->String(), "ok");
  auto report = doc->Find("report");
  ASSERT_TRUE(report);
  std::string path(report->Find("path")->String());
  EXPECT_TRUE(path.starts_with(tmp_ / "reports/")) << path;
  EXPECT_EQ(report->Find("uri")->String(), fileURI(path));
  EXPECT_EQ(report->Find("media_type")->String(), "text/html");
  EXPECT_EQ(jsonx::AsFloat(*report->Find("bytes")).value_or(-1),
            static_cast<double>(std::filesystem::file_size(path)));
  auto art = doc->Find("run_artifact");
  ASSERT_TRUE(art);
  EXPECT_TRUE(std::filesystem::exists(std::string(art->Find("path")->String())));
  EXPECT_EQ(art->Find("media_type")->String(), "application/json");
  EXPECT_FALSE(art->Find("bytes"));
}

TEST_F(CallTest, InlineCSVOverHTTP) {
  // Over HTTP the answer carries a run_id and no path. Its URIs are the base URL followed by
  // artifacts/<run_id>/ and the file name, and both files sit in the run's folder.
  auto s = httpServer(std::nullopt, "https://reports.example/base/");
  ToolResult r = s->handleCall(RequestContext{}, kInlineCSV);
  ASSERT_FALSE(r.isError) << r.text[0];
  const jsonx::Value& doc = r.structured;
  std::string id(doc.Find("run_id")->String());
  EXPECT_TRUE(isRunID(id)) << id;
  EXPECT_EQ(doc.Find("report")->Find("uri")->String(),
            "https://reports.example/base/artifacts/" + id + "/report.html");
  EXPECT_FALSE(doc.Find("report")->Find("path"));
  EXPECT_EQ(doc.Find("run_artifact")->Find("uri")->String(),
            "https://reports.example/base/artifacts/" + id + "/report.run.json");
  const std::string dir = s->artifacts()->runDir(id);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/report.html"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/report.run.json"));
}

// A run that fails inside a parallel loop (out of memory there) fails its
// own call alone, at any thread count and over either transport: the
// answer is an internal error, and the server serves the next call.
TEST_F(CallTest, ARunThatThrowsFailsItsCallAlone) {
  for (size_t threads : {1, 2, 8}) {
    // ScopedThreadCount sets the thread count and ScopedLoopFailure makes the run fail inside a
    // parallel loop, each for its own scope. The test expects that failure to show as "out of
    // memory".
    base::ScopedThreadCount count(threads);
    for (bool http : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + (http ? " threads, HTTP" : " threads, stdio"));
      auto s = http ? httpServer() : stdioServer();
      {
        base::ScopedLoopFailure failing;
        ToolResult r = s->handleCall(RequestContext{}, kInlineCSV);
        EXPECT_TRUE(r.isError);
        EXPECT_EQ(errorCode(r), "internal");
        EXPECT_EQ(errorMessage(r), "run failed: out of memory");
        EXPECT_EQ(r.text, std::vector<std::string>{"internal: run failed: out of memory"});
        EXPECT_FALSE(r.structured.Find("result"));
      }
      // After the failure scope ends, the same server answers the next run normally, so the failed
      // run left no slot or state behind.
      ToolResult next = s->handleCall(RequestContext{}, kInlineCSV);
      ASSERT_FALSE(next.isError) << next.text[0];
      EXPECT_EQ(next.structured.Find("status")->String(), "ok");
    }
  }
}

TEST_F(CallTest, IncludeHTMLAtAndOverTheLimit) {
  const std::string args =
      R"({"source":{"kind":"inline","content":"region,units\nNorth,1\n"},"options":{"no_llm":true,"include_html":true}})";
  // The first run, at the default limit, gives the page's size; report.bytes must equal the length
  // of the inlined page.
  ToolResult first = stdioServer()->handleCall(RequestContext{}, args);
  ASSERT_FALSE(first.isError) << first.text[0];
  ASSERT_EQ(first.text.size(), 2u);
  const auto size = static_cast<int64_t>(first.text[1].size());
  EXPECT_EQ(jsonx::AsFloat(*first.structured.Find("report")->Find("bytes")).value_or(-1),
            static_cast<double>(size));

  // A limit of exactly the page size still inlines it, and one byte less gives
  // html_inline_too_large with the result attached.
  ToolResult at = stdioServer(1, size)->handleCall(RequestContext{}, args);
  ASSERT_FALSE(at.isError) << at.text[0];
  EXPECT_EQ(at.text.size(), 2u);
  ToolResult over = stdioServer(1, size - 1)->handleCall(RequestContext{}, args);
  EXPECT_EQ(errorCode(over), "html_inline_too_large");
  EXPECT_TRUE(over.structured.Find("result"));
}

// The model settings of the process pointed at a fake service for one test,
// with a configuration folder of its own; put back after.
class modelEnvironment {
 public:
  // Each variable is saved before it is overwritten, and XDG_CONFIG_HOME points at a folder of the
  // test's own, so no configuration outside the test is read.
  modelEnvironment(const std::string& baseURL, const std::string& configDir) {
    set("LLM_BASE_URL", baseURL);
    set("LLM_API_KEY", "test-key");
    set("LLM_MODEL", "test-model");
    set("XDG_CONFIG_HOME", configDir);
  }
  // Variables that were set before get their old value back, and those that were absent are
  // removed again.
  ~modelEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CallTest, CancelledDuringAModelRun) {
  fakellm::Server llm;
  // The fake model holds its one chat reply, so the run stays inside its model call until the test
  // cancels. The arguments below leave no_llm out, so the run asks the model.
  llm.Queue({fakellm::Reply::Chat("{}").Held()});
  modelEnvironment env(llm.BaseURL(), tmp_ / "config");
  auto s = stdioServer();
  base::Context ctx = base::Context::Background().WithCancel();
  auto running = std::async(std::launch::async, [&] {
    return s->handleCall(RequestContext{.ctx = ctx},
                         R"({"source":{"kind":"inline","content":"region,units\nNorth,1\n"}})");
  });
  auto until = std::chrono::steady_clock::now() + 20s;
  // Spins until the fake model has a request waiting, the run has already ended, or 20 seconds
  // pass. An early end fails the test with the run's own answer.
  while (llm.Waiting() == 0 && running.wait_for(10ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
  }
  if (running.wait_for(0s) == std::future_status::ready) {
    ToolResult early = running.get();
    FAIL() << "the run ended before it asked the model: " << early.text[0];
  }
  ASSERT_EQ(llm.Waiting(), 1);
  auto t0 = std::chrono::steady_clock::now();
  ctx.Cancel();
  ToolResult r = running.get();
  // The cancel must end the run within two seconds with "run cancelled", with no result attached
  // and no HTML page written.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(errorCode(r), "cancelled") << r.text[0];
  EXPECT_EQ(errorMessage(r), "run cancelled");
  EXPECT_FALSE(r.structured.Find("result"));
  // No page was written.
  bool page = false;
  if (std::filesystem::exists(tmp_ / "reports")) {
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "reports")) {
      page = page || e.path().extension() == ".html";
    }
  }
  EXPECT_FALSE(page);
  // Lets the held reply go before the fake model server is destroyed.
  llm.ReleaseAll();
}

}  // namespace
}  // namespace orvinta::mcpserver
