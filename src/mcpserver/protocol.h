#pragma once

// The MCP server proper, independent of the transport: the answers to
// initialize, ping, tools/list and tools/call, the cancellation of calls by
// notifications/cancelled, and the worker tasks that run tool calls.
//
// A transport makes one Session per client conversation and hands it every
// message it reads; answers come back through the reply function of each
// request, at once for everything but tools/call, whose handler runs on a
// worker task of its own so that other requests (ping, a call with bad
// arguments) are answered while it runs.
//
//   MCPServer mcp({"orvinta", version}, instructions, {tool});
//   auto session = mcp.NewSession();
//   session->HandleText(std::make_shared<const std::string>(line), rc,
//                       [&](std::string response) { write(response); });

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jsonx/value.h"
#include "mcpserver/auth.h"
#include "mcpserver/jsonrpc.h"

namespace orvinta::mcpserver {

// The protocol versions understood, newest first. An initialize that asks
// for one of them gets it; any other gets the newest.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};
bool supportedProtocolVersion(std::string_view v) noexcept;

// Tool calls that may run at once in one process; a call beyond it is
// refused with kServerError.
inline constexpr size_t kMaxCallTasks = 256;

struct Implementation {
  std::string name;
  std::string version;
};

// What a tool call answers: text content blocks in order, the structured
// content (an object, or null for none) and the error flag.
struct ToolResult {
  std::vector<std::string> text;
  jsonx::Value structured;
  bool isError = false;
};

// A tool's handler: the call's context (cancelled when the client cancels
// the call, when its session ends or the server shuts down; with the
// caller's scopes on an HTTP server with tokens) and the raw JSON text of
// the call's "arguments" exactly as the client wrote it ("null" when the
// call has none). It runs on a worker task and must always answer; the
// text view lives until it returns.
using ToolHandler =
    std::function<ToolResult(const RequestContext& call, std::string_view arguments)>;

struct Tool {
  std::string name;
  std::string description;
  jsonx::Value inputSchema;  // a JSON Schema object
  ToolHandler handler;
};

// The JSON-RPC response of a tool call: {"jsonrpc":"2.0","id":<id>,
// "result":{"content":[{"type":"text","text":...}],"structuredContent":...,
// "isError":true}}, the structured content left out when it is null and the
// error flag when it is off. Each text is escaped once into the one buffer.
std::string encodeToolResult(std::string_view id, const ToolResult& r);

// Runs functions on threads of their own, at most limit at a time.
class TaskGroup {
 public:
  explicit TaskGroup(size_t limit) : limit_(limit) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task.
  ~TaskGroup();

  // Starts f; false when limit tasks run or no thread can be made.
  bool Start(std::function<void()> f);
  // Returns when no task runs.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reapLocked();

  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  size_t running_ = 0;
};

class Session;

class MCPServer {
 public:
  MCPServer(Implementation impl, std::string instructions, std::vector<Tool> tools);
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;
  // Waits for every call still running.
  ~MCPServer();

  std::shared_ptr<Session> NewSession();
  // Returns when no call of any session runs.
  void WaitCalls() { tasks_.Wait(); }

  const Implementation& implementation() const noexcept { return impl_; }
  const std::string& instructions() const noexcept { return instructions_; }
  const std::vector<Tool>& tools() const noexcept { return tools_; }

 private:
  friend class Session;
  Implementation impl_;
  std::string instructions_;
  std::vector<Tool> tools_;
  TaskGroup tasks_{kMaxCallTasks};
};

// One client's conversation: whether it initialized, the protocol version
// agreed on and the calls it has running. Thread-safe.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Receives the JSON text of one response.
  using Reply = std::function<void(std::string response)>;

  explicit Session(MCPServer& server) : server_(server) {}

  // Reads text as one message and handles it; a message that cannot be read
  // is answered with its JSON-RPC error.
  void HandleText(std::shared_ptr<const std::string> text, const RequestContext& rc,
                  const Reply& reply);
  // Handles a message read from text. A request gets exactly one call of
  // reply (before Handle returns, or later from a worker task for
  // tools/call); a notification or a response none. Tool calls run with a
  // child of rc.ctx and rc's scopes.
  void Handle(std::shared_ptr<const std::string> text, const RPCMessage& m,
              const RequestContext& rc, const Reply& reply);

  // Cancels every call of the session.
  void CancelAll();
  // Returns when no call of the session runs (every answer has been handed
  // to its reply function).
  void WaitCalls();
  size_t CallsInFlight() const;
  // The version agreed on by initialize; empty before.
  std::string ProtocolVersion() const;

 private:
  void call(std::shared_ptr<const std::string> text, const RPCMessage& m, const RequestContext& rc,
            const Reply& reply);

  MCPServer& server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool initialized_ = false;
  std::string version_;
  std::map<std::string, base::Context> calls_;  // by the id's canonical form
};

}  // namespace orvinta::mcpserver
