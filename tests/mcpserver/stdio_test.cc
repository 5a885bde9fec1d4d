/*
 * Runs runStdio the way a client process would drive it. The fixture makes two pipes and starts
 * the server loop in an async task on the server's ends. Tests then write request lines into one
 * pipe and read reply lines from the other. The cases cover line framing, replies to calls still
 * running at end of input, cancellation through the shared context, recovery after an over-long
 * line, and a failing reply pipe. Tests call start before expecting replies, and the destructor
 * closes the input so the loop can return before the descriptors are closed.
 */
#include "mcpserver/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "helpers.h"

namespace orvinta::mcpserver {
namespace {

using testing::StandIn;

// The initialize request each test sends first; its reply echoes the requested protocol version,
// which the first test checks.
constexpr std::string_view kStdioInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

// runStdio on two pipes, driven from the test like a client process.
class StdioTest : public ::testing::Test {
 protected:
  // The server offers one tool, generate_report, whose handler comes from standIn_. The pipes use
  // O_CLOEXEC so their descriptors are not inherited across exec.
  StdioTest()
      : server_({"orvinta", "t"}, "",
                {Tool{"generate_report", "d", testing::objectSchema(), standIn_.handler()}}) {
    EXPECT_EQ(::pipe2(toServer_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromServer_, O_CLOEXEC), 0);
  }
  // Closing the input first gives the server end of input so its loop returns, and waiting on
  // done_ before closing the other descriptors keeps the server thread from using a closed
  // descriptor.
  ~StdioTest() override {
    closeInput();
    if (done_.valid()) done_.wait();
    for (int fd : {toServer_[0], fromServer_[0], fromServer_[1]}) ::close(fd);
  }

  // The loop's outcome is turned into a string, "ok" or the error message, so tests can compare it
  // with EXPECT_EQ.
  void start() {
    done_ = std::async(std::launch::async, [this] {
      auto r = runStdio(server_, ctx_, toServer_[0], fromServer_[1]);
      return r ? std::string("ok") : r.error().Message();
    });
  }
  // A short or failed write fails the test; the ASSERT only returns from this helper, not from the
  // test body.
  void write(std::string_view text) {
    ASSERT_EQ(::write(toServer_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // std::exchange leaves -1 behind, so a second call, as from the destructor after a test already
  // closed the input, does nothing.
  void closeInput() {
    if (toServer_[1] >= 0) ::close(std::exchange(toServer_[1], -1));
  }
  // The next output line, or "<timeout>".
  std::string line() {
    // out_ keeps bytes read past the last line feed, so one read holding several replies serves
    // several calls. Each call waits at most ten seconds for new data, and a read of zero or an
    // error gives "<eof>".
    for (;;) {
      if (size_t nl = out_.find('\n'); nl != std::string::npos) {
        std::string l = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fromServer_[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "<timeout>";
      char buf[65536];
      ssize_t n = ::read(fromServer_[0], buf, sizeof buf);
      if (n <= 0) return "<eof>";
      out_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string result() {
    // Waits up to ten seconds for runStdio to return; a future's get may be called only once, so
    // each test calls result at most once.
    if (done_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<running>";
    return done_.get();
  }

  // Declared before server_ because server_'s initializer calls standIn_.handler(), and members
  // are built in declaration order.
  StandIn standIn_;
  MCPServer server_;
  // A cancellable context shared with runStdio; cancelling it is how the cancellation test ends
  // the transport.
  base::Context ctx_ = base::Context::Background().WithCancel();
  int toServer_[2] = {-1, -1};
  int fromServer_[2] = {-1, -1};
  std::string out_;
  std::future<std::string> done_;
};

TEST_F(StdioTest, OneMessagePerLine) {
  start();
  // Blank lines are skipped, a carriage return before the line feed is
  // ignored and a message may arrive in pieces.
  write("\n  \n" + std::string(kStdioInit) + "\r\n");
  EXPECT_NE(line().find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  // The ping request is split over two writes, so the server must join pieces of a line that
  // arrive in separate reads.
  write(R"({"jsonrpc":"2.0","id":1,)");
  write(R"("method":"ping"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n");
  EXPECT_EQ(line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_NE(line().find(R"("name":"generate_report")"), std::string::npos);
  write("not json\n");
  // rfind at position 0 is a prefix test: a line that is not JSON gets parse error -32700 with a
  // null id, as no id could be read from it.
  EXPECT_EQ(line().rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)", 0), 0u);
  closeInput();
  EXPECT_EQ(result(), "ok");
}

TEST_F(StdioTest, EndOfInputFinishesRunningCalls) {
  start();
  write(std::string(kStdioInit) + "\n");
  line();
  // A last line without a line feed still counts.
  write(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"generate_report","arguments":{"a":"b"}}})");
  closeInput();
  EXPECT_EQ(
      line(),
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"a\":\"b\"}"}],"structuredContent":{"echo":true}}})");
  EXPECT_EQ(result(), "ok");
}

TEST_F(StdioTest, CancellationEndsTheTransportAndItsCalls) {
  start();
  write(std::string(kStdioInit) + "\n");
  line();
  write(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"generate_report","arguments":"wait"}})"
      "\n");
  while (standIn_.running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ctx_.Cancel();
  EXPECT_NE(line().find("cancelled"), std::string::npos);
  EXPECT_EQ(result(), "ok");
  EXPECT_EQ(standIn_.cancelled.load(), 1);
}

TEST_F(StdioTest, AnOverLongLineIsSkipped) {
  start();
  write(std::string(kStdioInit) + "\n");
  line();
  std::string big(kMaxStdioMessageBytes + 10, 'x');
  // The over-long line is written from its own thread, because the write blocks until the server
  // drains the pipe while the main thread must keep reading replies.
  std::thread writer([&] {
    write(big);
    write(
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
        "\n");
  });
  // The over-long line is answered with a parse error and a null id; the ping after the next line
  // feed is still answered, so reading picks up again at the next line.
  EXPECT_EQ(
      line(),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: a message longer than 67108864 bytes"}})");
  EXPECT_EQ(line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  writer.join();
}

TEST_F(StdioTest, AClosedOutputIsATransportError) {
  ::close(std::exchange(fromServer_[0], -1));
  start();
  write(std::string(kStdioInit) + "\n");
  EXPECT_EQ(result(), "stdio transport: write stdout: broken pipe");
}

}  // namespace
}  // namespace orvinta::mcpserver
