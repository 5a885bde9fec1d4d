// Connections that stall or never finish: they hold no request worker, the
// authenticated client is answered beside them, and each is closed by its
// own deadline. The deadlines are shortened here (the defaults are seconds
// to a minute); the behaviour is the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/ioctl.h>

#include "http_fixture.h"
#include "mcpserver/http.h"

namespace orvinta::mcpserver {
namespace {

using std::chrono::milliseconds;
using testing::HTTPServer;
using testing::RawConn;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "stall-test-token";
constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

std::string bearer() { return "Bearer " + std::string(kToken); }

std::string post(std::string_view body, std::string_view extra = "") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer() +
         "\r\nAccept: application/json, text/event-stream\r\nContent-Type: "
         "application/json\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string callLine(std::string_view id, std::string_view args) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"generate_report","arguments":)" +
         std::string(args) + "}}";
}

testing::HTTPServerOptions withToken(HTTPLimits limits) {
  Auth auth;
  auth.add(kToken);
  testing::HTTPServerOptions o;
  o.auth = auth;
  o.limits = limits;
  return o;
}

// A held connection and when it should be closed.
struct Held {
  std::unique_ptr<RawConn> conn;
  Clock::time_point from;     // when its deadline started
  base::Duration deadline{};  // how long after from it may live
  // Its deadline starts with the answer, which the server begins once a
  // worker has served the request: from is when the first byte came.
  bool fromAnswer = false;
  bool answered = false;
  std::optional<Clock::time_point> closedAt;
};

// Watches the connections until all are closed, the wait runs out or stop
// is set, noting when each was found closed and when an answer's first byte
// came.
void watchUntilClosed(std::vector<Held*>& held, Clock::time_point until,
                      const std::atomic<bool>& stop) {
  while (Clock::now() < until && !stop.load()) {
    bool open = false;
    for (Held* h : held) {
      if (h->fromAnswer && !h->answered) {
        int queued = 0;
        if (::ioctl(h->conn->fd(), FIONREAD, &queued) == 0 && queued > 0) {
          h->answered = true;
          h->from = Clock::now();
        }
      }
      if (h->closedAt) continue;
      if (h->conn->closedByPeer()) {
        h->closedAt = Clock::now();
      } else {
        open = true;
      }
    }
    if (!open) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

TEST(HTTPStall, HeldConnectionsHoldNoWorkerAndEndByTheirDeadlines) {
  constexpr size_t kPartialHeaders = 500, kSlowBodies = 100, kNonReaders = 50;
  if (!testing::raiseFileLimit(4 * (kPartialHeaders + kSlowBodies + kNonReaders))) {
    GTEST_SKIP() << "the open-file limit cannot be raised far enough";
  }
  HTTPLimits limits;
  limits.HeaderTimeout = std::chrono::seconds(3);
  limits.BodyTimeout = std::chrono::seconds(4);
  limits.WriteTimeout = std::chrono::seconds(3);
  limits.IdleTimeout = std::chrono::seconds(3);
  testing::StandIn standIn;
  HTTPServer server(standIn.handler(), withToken(limits));
  ASSERT_TRUE(server.error().empty()) << server.error();
  // A page far larger than what the system buffers for a client that sets
  // a small receive buffer and reads nothing.
  auto run = server.store().newRun();
  ASSERT_TRUE(run);
  testing::writeFile(run->dir + "/report.html", std::string(8 << 20, 'p'));

  std::vector<Held> held;
  held.reserve(kPartialHeaders + kSlowBodies + kNonReaders);
  auto hold = [&](int recvBuffer) -> Held& {
    Held& h = held.emplace_back();
    h.conn = std::make_unique<RawConn>(server.port(), recvBuffer);
    h.from = Clock::now();
    return h;
  };
  for (size_t i = 0; i < kPartialHeaders; ++i) {
    Held& h = hold(0);
    ASSERT_TRUE(h.conn->ok());
    ASSERT_TRUE(h.conn->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    h.deadline = limits.HeaderTimeout;
  }
  std::vector<Held*> bodies;
  for (size_t i = 0; i < kSlowBodies; ++i) {
    Held& h = hold(0);
    ASSERT_TRUE(h.conn->ok());
    std::string request = post(std::string(1000, ' '));
    ASSERT_TRUE(h.conn->send(request.substr(0, request.size() - 1000)));
    h.deadline = limits.BodyTimeout;
    bodies.push_back(&h);
  }
  for (size_t i = 0; i < kNonReaders; ++i) {
    Held& h = hold(4096);
    ASSERT_TRUE(h.conn->ok());
    ASSERT_TRUE(h.conn->send(
        "GET /artifacts/" + run->id +
        "/report.html HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer() + "\r\n\r\n"));
    h.deadline = limits.WriteTimeout;
    h.fromAnswer = true;
  }
  std::vector<Held*> all;
  for (Held& h : held) all.push_back(&h);

  // The slow bodies get one byte a second until they are cut; the watch
  // starts at once, so that it sees when each answer begins. Both end
  // before the test does, also when an assertion ends it early.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (Held* h : bodies) h->conn->send(" ");
      for (int i = 0; i < 50 && !stop.load(); ++i) std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::thread watch([&] { watchUntilClosed(all, Clock::now() + std::chrono::seconds(14), stop); });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& watch;
    std::thread& trickle;
    void join() {
      if (watch.joinable()) watch.join();
      stop = true;
      if (trickle.joinable()) trickle.join();
    }
    ~Joiner() {
      stop = true;
      join();
    }
  } joiner{stop, watch, trickle};

  // The authenticated client, beside all of them.
  auto client = server.client();
  httplib::Headers h = {{"Accept", "application/json, text/event-stream"},
                        {"Authorization", bearer()}};
  auto t0 = Clock::now();
  auto init = client->Post("/mcp", h, std::string(kInit), "application/json");
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200) << init->body;
  h.emplace("Mcp-Session-Id", init->get_header_value("Mcp-Session-Id"));
  auto call = client->Post("/mcp", h, callLine("1", R"({"x":1})"), "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
  EXPECT_NE(call->body.find(R"("structuredContent":{"echo":true})"), std::string::npos)
      << call->body;
  auto answered = Clock::now();
  size_t cutEarly = 0;
  for (Held* x : all) cutEarly += x->conn->closedByPeer() ? 1 : 0;
  EXPECT_EQ(cutEarly, 0u) << "held connections cut before the client was answered";
  EXPECT_LT(answered - t0, std::chrono::seconds(2));

  joiner.join();

  // Each closes by its deadline, with room for a loaded machine, and no
  // earlier than it.
  const auto slack = std::chrono::milliseconds(2500);
  size_t open = 0, late = 0, early = 0, unanswered = 0;
  base::Duration longest[3] = {};
  for (size_t i = 0; i < held.size(); ++i) {
    const Held& x = held[i];
    if (x.fromAnswer && !x.answered) ++unanswered;
    if (!x.closedAt) {
      ++open;
      continue;
    }
    auto lived = std::chrono::duration_cast<base::Duration>(*x.closedAt - x.from);
    const size_t kind = i < kPartialHeaders ? 0 : i < kPartialHeaders + kSlowBodies ? 1 : 2;
    longest[kind] = std::max(longest[kind], lived);
    if (lived > x.deadline + slack) ++late;
    if (lived < x.deadline - milliseconds(300)) ++early;
  }
  auto ms = [](base::Duration d) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
  };
  const std::string lives = "longest lives: partial headers " + ms(longest[0]) + ", slow bodies " +
                            ms(longest[1]) + ", non-readers " + ms(longest[2]) +
                            " (from their answer's first byte)";
  EXPECT_EQ(unanswered, 0u) << "non-readers that never got the first byte of their answer";
  EXPECT_EQ(open, 0u) << lives;
  EXPECT_EQ(late, 0u) << lives;
  EXPECT_EQ(early, 0u) << lives;

  // The server goes on serving.
  auto ping =
      client->Post("/mcp", h, R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "application/json");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(server.Stop(), "ok");
}

// The write deadline counts from what the client acknowledges: one that
// reads its answer in pauses shorter than the deadline keeps it, though the
// server's writes stall for far longer in all.
TEST(HTTPStall, AReaderThatPausesKeepsItsAnswer) {
  HTTPLimits limits;
  limits.WriteTimeout = std::chrono::seconds(2);
  testing::StandIn standIn;
  HTTPServer server(standIn.handler(), withToken(limits));
  ASSERT_TRUE(server.error().empty()) << server.error();
  auto run = server.store().newRun();
  ASSERT_TRUE(run);
  constexpr size_t kPage = 16 << 20;
  testing::writeFile(run->dir + "/report.html", std::string(kPage, 'p'));

  RawConn conn(server.port(), 64 << 10);
  ASSERT_TRUE(conn.send("GET /artifacts/" + run->id +
                        "/report.html HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer() +
                        "\r\nConnection: close\r\n\r\n"));
  size_t got = 0;
  char buf[64 << 10];
  // Ten pauses of 500 ms, five seconds in all, each followed by one read of
  // at most 64 KiB: the page is far from taken when the pauses end. Each
  // pause stays well below the deadline, also on a loaded machine.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(milliseconds(500));
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
    ASSERT_FALSE(conn.closedByPeer()) << "cut after " << got << " bytes";
  }
  ASSERT_LT(got, kPage / 2);
  bool closed = false;
  got += conn.readAll(milliseconds(5000), closed).size();
  EXPECT_TRUE(closed);
  EXPECT_GT(got, kPage);  // the head and the whole page
  EXPECT_LT(got, kPage + 1024);
}

TEST(HTTPStall, TheOldestUnauthenticatedConnectionsMakeRoom) {
  HTTPLimits limits;
  limits.MaxConnections = 6;
  testing::StandIn standIn;
  HTTPServer server(standIn.handler(), withToken(limits));
  ASSERT_TRUE(server.error().empty()) << server.error();

  std::vector<std::unique_ptr<RawConn>> hostile;
  auto addHostile = [&] {
    hostile.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(hostile.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // Accepted before the next one connects, so that their order is known.
    std::this_thread::sleep_for(milliseconds(50));
  };
  for (size_t i = 0; i < limits.MaxConnections; ++i) addHostile();
  auto closed = [&] {
    std::vector<bool> v;
    for (const auto& c : hostile) v.push_back(c->closedByPeer());
    return v;
  };
  EXPECT_EQ(closed(), std::vector<bool>(6, false));

  // The authenticated client's connection makes room by closing the oldest.
  RawConn client(server.port());
  ASSERT_TRUE(client.send(post(kInit)));
  std::string answer = client.readUntil("\r\n\r\n", milliseconds(5000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(closed(), (std::vector<bool>{true, false, false, false, false, false}));

  // A further stranger closes the next oldest stranger, not the client.
  addHostile();
  EXPECT_EQ(closed(), (std::vector<bool>{true, true, false, false, false, false, false}));
  std::string sid;
  if (size_t at = answer.find("Mcp-Session-Id: "); at != std::string::npos) {
    sid = answer.substr(at + 16, 32);
  }
  bool clientClosed = false;
  client.readAll(milliseconds(200), clientClosed);
  ASSERT_FALSE(clientClosed);
  ASSERT_TRUE(client.send(
      post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Mcp-Session-Id: " + sid + "\r\n")));
  std::string pong = client.readUntil(R"("result":{})", milliseconds(5000));
  EXPECT_NE(pong.find(R"({"jsonrpc":"2.0","id":1,"result":{}})"), std::string::npos) << pong;
}

class VanishedClient : public ::testing::TestWithParam<std::string> {};

// A call whose client goes away is cancelled, whether it is answered as an
// event stream (which sends its keep-alive comments meanwhile) or as JSON.
TEST_P(VanishedClient, CancelsItsCall) {
  HTTPLimits limits;
  limits.EventStreamHeartbeat = milliseconds(100);
  testing::StandIn standIn;
  HTTPServer server(standIn.handler(), withToken(limits));
  ASSERT_TRUE(server.error().empty()) << server.error();
  auto c = server.client();
  httplib::Headers h = {{"Accept", GetParam()}, {"Authorization", bearer()}};
  auto init = c->Post("/mcp", h, std::string(kInit), "application/json");
  ASSERT_TRUE(init);
  std::string sid = init->get_header_value("Mcp-Session-Id");

  RawConn conn(server.port());
  std::string request = post(callLine("\"w\"", "\"wait\""), "Mcp-Session-Id: " + sid + "\r\n");
  size_t at = request.find("Accept: ");
  request.replace(at, request.find("\r\n", at) - at, "Accept: " + GetParam());
  ASSERT_TRUE(conn.send(request));
  bool stream = GetParam() != "application/json";
  if (stream) {
    std::string got = conn.readUntil(": keep-alive\n\n\r\n", milliseconds(5000));
    got += conn.readUntil(": keep-alive\n\n\r\n", milliseconds(5000));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    size_t beats = 0;
    for (size_t i = got.find(": keep-alive"); i != std::string::npos;
         i = got.find(": keep-alive", i + 1)) {
      ++beats;
    }
    EXPECT_GE(beats, 2u) << got;
  } else {
    for (int i = 0; i < 500 && standIn.running.load() == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  ASSERT_EQ(standIn.running.load(), 1);
  conn.close();
  for (int i = 0; i < 500 && standIn.cancelled.load() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(standIn.cancelled.load(), 1);
  EXPECT_EQ(server.Stop(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Answers, VanishedClient,
                         ::testing::Values("application/json, text/event-stream",
                                           "application/json"));

}  // namespace
}  // namespace orvinta::mcpserver
