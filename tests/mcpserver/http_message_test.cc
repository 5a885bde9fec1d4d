/*
 * Tests the HTTP request reader, which is fed bytes step by step: readOne drives a RequestReader
 * the way the transport does, reading the head, calling ReadBody once the head is done, and
 * collecting what it ended with. Each table case runs three ways: all bytes at once, one byte at a
 * time and seven at a time. Every split must give the same state, status, path, body and consumed
 * count. Further tests check header lookup, keep-alive by version and Connection field, and that a
 * body is left alone until ReadBody is called.
 */
#include "mcpserver/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvinta::mcpserver {
namespace {

using State = RequestReader::State;

// What reading one request from input gave.
struct Outcome {
  State state = State::kNeedMore;
  int failStatus = 0;
  std::string method, target, path, body;
  std::vector<HTTPHeader> headers;
  bool keepAlive = false;
  // Total bytes the reader accepted; bytes of a following request must stay outside this count.
  size_t consumed = 0;
};

// Reads one request from input the way the transport does, taking its body
// when there is one; with step > 0 the bytes arrive step at a time.
Outcome readOne(std::string_view input, const RequestLimits& limits, size_t step = 0) {
  RequestReader r(limits);
  Outcome o;
  // arrived is how much of input has reached the reader so far; with step 0 everything arrives at
  // once.
  size_t arrived = step == 0 ? input.size() : 0;
  for (;;) {
    if (step != 0) arrived = std::min(input.size(), arrived + step);
    // Only the unread slice up to arrived is offered; Read returns how many of those bytes it
    // took.
    o.consumed += r.Read(input.substr(o.consumed, arrived - o.consumed));
    // Read stops at the end of the head, so keepAlive is noted there, ReadBody is called, and the
    // same remaining bytes are offered again so the body is taken in the same round.
    if (r.state() == State::kHeaderDone) {
      o.keepAlive = r.keepAlive();
      r.ReadBody();
      o.consumed += r.Read(input.substr(o.consumed, arrived - o.consumed));
    }
    // Stopping once all input has arrived leaves incomplete input in kNeedMore instead of looping
    // forever.
    if (r.state() == State::kDone || r.state() == State::kFailed || arrived == input.size()) break;
  }
  o.state = r.state();
  o.failStatus = r.failStatus();
  if (o.state == State::kDone) {
    // keepAlive is still false when the head-done branch never ran, so it is taken from the
    // finished reader instead.
    if (!o.keepAlive) o.keepAlive = r.keepAlive();
    o.method = r.request().method;
    o.target = r.request().target;
    o.path = r.request().path;
    o.body = r.request().body;
    o.headers = r.request().headers;
  }
  return o;
}

TEST(RequestReader, RequestsAndTheirLimits) {
  // With these limits a target of 32 bytes passes while 33 fails, and a body of 10 bytes passes
  // while 11 fails.
  const RequestLimits small{
      .maxHeaderBytes = 256, .maxHeaderFields = 4, .maxTargetBytes = 32, .maxBodyBytes = 10};
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    State state;
    int status = 0;
    std::string path = "";
    std::string body = "";
    size_t left = 0;  // bytes of the next request, not consumed
  };
  // Reading the expected results: five fields over a limit of four give 431; Content-Length 11
  // fails with 413 before any body byte arrives; chunks of 6 and then 5 fail once their sum passes
  // 10; a length together with chunked gives 400; the GET case expects %20 and %2F decoded, %zz
  // kept and the query dropped from path.
  const Case cases[] = {
      {"a GET", "GET /a%20b%2F%zz?q=%20 HTTP/1.1\r\nHost: x\r\n\r\n", State::kDone, 0, "/a b/%zz"},
      {"a body and the next request behind it",
       "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + next, State::kDone, 0, "/mcp",
       "hello", next.size()},
      {"chunks, a trailer and the next request",
       "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n"
       "X-Trailer: 1\r\n\r\n" +
           next,
       State::kDone, 0, "/mcp", "abcde", next.size()},
      {"only a last chunk and a trailer",
       "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n" + next,
       State::kDone, 0, "/mcp", "", next.size()},
      {"a body exactly at the limit", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
       State::kDone, 0, "/", "0123456789"},
      {"a target at the limit", "GET /" + std::string(31, 't') + " HTTP/1.1\r\n\r\n", State::kDone,
       0, "/" + std::string(31, 't')},
      {"a target over the limit", "GET /" + std::string(32, 't') + " HTTP/1.1\r\n\r\n",
       State::kFailed, 414},
      {"a request line longer than all headers may be", "GET /" + std::string(300, 't'),
       State::kFailed, 414},
      {"more fields than allowed", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n",
       State::kFailed, 431},
      {"headers longer than allowed", "GET / HTTP/1.1\r\nA: " + std::string(300, 'a') + "\r\n\r\n",
       State::kFailed, 431},
      {"an announced body over the limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       State::kFailed, 413},
      {"chunks over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n", State::kFailed,
       413},
      {"an endless chunk line",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300, 'x'),
       State::kFailed, 400},
      {"a length and chunks",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
       "\r\n",
       State::kFailed, 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       State::kFailed, 400},
      {"not HTTP", "HELLO\r\n\r\n", State::kFailed, 400},
      {"a response", "HTTP/1.1 200 OK\r\n\r\n", State::kFailed, 400},
      {"headers still coming", "GET / HTTP/1.1\r\nHost: x\r\n", State::kNeedMore},
      {"a body still coming", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", State::kNeedMore},
  };
  for (const Case& k : cases) {
    // Splits of 1 and 7 bytes cut the request line, field lines, chunk sizes and CRLFs at many
    // different points.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      Outcome o = readOne(k.input, small, step);
      EXPECT_EQ(o.state, k.state) << k.name << " step " << step;
      EXPECT_EQ(o.failStatus, k.status) << k.name << " step " << step;
      if (k.state != State::kDone) continue;
      EXPECT_EQ(o.path, k.path) << k.name;
      EXPECT_EQ(o.body, k.body) << k.name;
      // A request followed by the next one must stop exactly before it, leaving left bytes
      // unconsumed.
      EXPECT_EQ(o.consumed, k.input.size() - k.left) << k.name;
    }
  }
}

TEST(RequestReader, FieldsVersionsAndKeepAlive) {
  Outcome o = readOne(
      "POST /mcp HTTP/1.1\r\nHost: x\r\nAccept:  a/b \r\nX-Dup: 1\r\nx-dup: 2\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Late: no\r\n\r\n",
      RequestLimits());
  ASSERT_EQ(o.state, State::kDone);
  EXPECT_EQ(o.method, "POST");
  EXPECT_TRUE(o.keepAlive);
  HTTPRequest req;
  req.headers = o.headers;
  // The lookups expect a name to match in any case, surrounding spaces to be trimmed from the
  // value, and the first of duplicate fields to be returned.
  EXPECT_EQ(req.header("accept"), "a/b");
  EXPECT_EQ(req.header("X-DUP"), "1");
  EXPECT_FALSE(req.hasHeader("X-Late")) << "trailer fields are not kept";
  EXPECT_FALSE(req.hasHeader("Missing"));

  struct Case {
    const char* input;
    bool keepAlive;
  };
  // HTTP/1.1 keeps the connection unless Connection: close is sent; HTTP/1.0 closes it unless
  // Connection: keep-alive is sent.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& k : cases) {
    Outcome c = readOne(k.input, RequestLimits());
    ASSERT_EQ(c.state, State::kDone) << k.input;
    EXPECT_EQ(c.keepAlive, k.keepAlive) << k.input;
  }
}

TEST(RequestReader, ABodyIsReadOnlyWhenAskedFor) {
  RequestReader r;
  std::string input = "POST /mcp HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET";
  size_t used = r.Read(input);
  ASSERT_EQ(r.state(), State::kHeaderDone);
  EXPECT_TRUE(r.bodyExpected());
  EXPECT_EQ(r.contentLength(), 3u);
  EXPECT_EQ(input.substr(used), "abcGET");
  // Before ReadBody the reader takes nothing past the head, so "abcGET" stays unread.
  EXPECT_EQ(r.Read(input.substr(used)), 0u) << "the body waits for ReadBody";
  r.ReadBody();
  // Exactly the three announced bytes are taken, leaving "GET" for the next request.
  EXPECT_EQ(r.Read(input.substr(used)), 3u);
  EXPECT_EQ(r.state(), State::kDone);
  EXPECT_EQ(r.request().body, "abc");
}

}  // namespace
}  // namespace orvinta::mcpserver
