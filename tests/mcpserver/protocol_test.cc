#include "mcpserver/protocol.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "helpers.h"
#include "jsonx/value.h"

namespace orvinta::mcpserver {
namespace {

using testing::StandIn;

// Collects the answers of a session; Next waits for the next one.
class Answers {
 public:
  Session::Reply reply() {
    return [this](std::string s) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(std::move(s));
      cv_.notify_all();
    };
  }
  std::string Next() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return next_ < got_.size(); })) {
      return "<no answer>";
    }
    return got_[next_++];
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  size_t next_ = 0;
};

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest()
      : server_({"orvinta", "1.2.3"}, "Use the tool.",
                {Tool{"generate_report", "Makes a report.", testing::objectSchema(),
                      standIn_.handler()}}),
        session_(server_.NewSession()) {}

  void send(std::string_view text, const RequestContext& rc = {}) {
    session_->HandleText(std::make_shared<const std::string>(text), rc, answers_.reply());
  }
  std::string ask(std::string_view text, const RequestContext& rc = {}) {
    send(text, rc);
    return answers_.Next();
  }
  void initialize() {
    ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  }

  StandIn standIn_;
  MCPServer server_;
  std::shared_ptr<Session> session_;
  Answers answers_;
};

TEST_F(ProtocolTest, InitializeAgreesOnAVersion) {
  EXPECT_EQ(
      ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"orvinta","version":"1.2.3"},"instructions":"Use the tool."}})");
  EXPECT_EQ(session_->ProtocolVersion(), "2025-03-26");
  std::string newest = ask(
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_NE(newest.find(R"("protocolVersion":"2025-11-25")"), std::string::npos) << newest;
  EXPECT_EQ(
      ask(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})"),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: initialize needs a \"protocolVersion\" string"}})");
}

TEST_F(ProtocolTest, RequestsBeforeInitializeAndUnknownMethods) {
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(
      ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"invalid request: \"tools/list\" before initialize"}})");
  EXPECT_EQ(
      ask(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: \"resources/list\""}})");
  EXPECT_EQ(
      ask("{oops"),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid character 'o' looking for beginning of object key string at byte 1"}})");
  // Notifications, known or not, and responses get no answer.
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  send(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})");
  send(R"({"jsonrpc":"2.0","id":9,"result":{}})");
  EXPECT_EQ(answers_.Count(), 4u);
}

TEST_F(ProtocolTest, ToolsListAndCall) {
  initialize();
  EXPECT_EQ(
      ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"generate_report","description":"Makes a report.","inputSchema":{"type":"object"}}]}})");
  // The arguments reach the tool as written, a repeated key included.
  EXPECT_EQ(
      ask(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"generate_report","arguments":{"k": 1, "k": [2]}}})"),
      R"({"jsonrpc":"2.0","id":"c1","result":{"content":[{"type":"text","text":"{\"k\": 1, \"k\": [2]}"}],"structuredContent":{"echo":true}}})");
  EXPECT_EQ(
      ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"generate_report"}})"),
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"null"}],"structuredContent":{"echo":true}}})");
  struct Bad {
    std::string params;
    std::string message;
  };
  const Bad bad[] = {
      {R"({"name":"nope"})", "invalid params: unknown tool \"nope\""},
      {R"({"arguments":{}})", "invalid params: tools/call needs a \"name\" string"},
      {R"({"name":"generate_report","name":"generate_report"})",
       "invalid params: duplicate member \"name\" in params"},
      {R"({"name":"generate_report","arguments":{},"arguments":{}})",
       "invalid params: duplicate member \"arguments\" in params"},
      {R"(["generate_report"])", "invalid params: tools/call needs an object of params"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":)" + b.params + "}"),
              errorResponse("5", kInvalidParams, b.message))
        << b.params;
  }
}

TEST_F(ProtocolTest, CancelledNotificationCancelsTheCall) {
  initialize();
  send(
      R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"generate_report","arguments":"wait"}})");
  // Other requests are answered while the call runs.
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(session_->CallsInFlight(), 1u);
  // The same id while the call runs is refused.
  EXPECT_EQ(
      ask(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"generate_report","arguments":1}})"),
      R"({"jsonrpc":"2.0","id":"w","error":{"code":-32600,"message":"invalid request: id \"w\" is already in use"}})");
  // A cancellation for another id changes nothing; the call's id (written
  // with an escape) cancels it.
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"x"}})");
  send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"\u0077","reason":"user"}})");
  EXPECT_EQ(
      answers_.Next(),
      R"({"jsonrpc":"2.0","id":"w","result":{"content":[{"type":"text","text":"cancelled"}],"isError":true}})");
  session_->WaitCalls();
  EXPECT_EQ(standIn_.cancelled.load(), 1);
  EXPECT_EQ(session_->CallsInFlight(), 0u);
}

TEST_F(ProtocolTest, CallsRunWithTheRequestsContextAndScopes) {
  initialize();
  RequestContext rc{base::Context::Background().WithCancel(), kScopeRun};
  EXPECT_EQ(
      ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"generate_report","arguments":"scopes"}})",
          rc),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"run "}]}})");
  send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"generate_report","arguments":"wait"}})",
      rc);
  rc.ctx.Cancel();
  EXPECT_NE(answers_.Next().find("cancelled"), std::string::npos);
}

TEST_F(ProtocolTest, CancelAllEndsEveryCall) {
  initialize();
  for (int i = 0; i < 3; ++i) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"generate_report","arguments":"wait"}})");
  }
  while (standIn_.running.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  session_->CancelAll();
  session_->WaitCalls();
  EXPECT_EQ(standIn_.cancelled.load(), 3);
}

}  // namespace
}  // namespace orvinta::mcpserver
