#include "mcpserver/protocol.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/text.h"
#include "jsonx/writer.h"

namespace orvinta::mcpserver {

namespace {

// The key of a call in its session: the id's value, so that "1" and 1 are
// different calls and a string id matches however its text was escaped.
std::string callKey(std::string_view rawID) {
  if (auto s = stringValue(rawID)) return "s:" + *s;
  return "n:" + std::string(rawID);
}

void writeInitializeResult(jsonx::Writer& w, std::string_view version, const Implementation& impl,
                           const std::string& instructions) {
  w.BeginObject();
  w.Key("protocolVersion");
  w.String(version);
  w.Key("capabilities");
  w.BeginObject();
  w.Key("tools");
  w.BeginObject();
  w.Key("listChanged");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  w.Key("serverInfo");
  w.BeginObject();
  w.Key("name");
  w.String(impl.name);
  w.Key("version");
  w.String(impl.version);
  w.EndObject();
  if (!instructions.empty()) {
    w.Key("instructions");
    w.String(instructions);
  }
  w.EndObject();
}

void writeToolList(jsonx::Writer& w, const std::vector<Tool>& tools) {
  w.BeginObject();
  w.Key("tools");
  w.BeginArray();
  for (const Tool& t : tools) {
    w.BeginObject();
    w.Key("name");
    w.String(t.name);
    w.Key("description");
    w.String(t.description);
    w.Key("inputSchema");
    w.Tree(t.inputSchema);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void writeToolResult(jsonx::Writer& w, const ToolResult& r) {
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  for (const std::string& text : r.text) {
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(text);
    w.EndObject();
  }
  w.EndArray();
  if (!r.structured.IsNull()) {
    w.Key("structuredContent");
    w.Tree(r.structured);
  }
  if (r.isError) {
    w.Key("isError");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace

std::string encodeToolResult(std::string_view id, const ToolResult& r) {
  return resultResponse(id, [&](jsonx::Writer& w) { writeToolResult(w, r); });
}

bool supportedProtocolVersion(std::string_view v) noexcept {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), v) !=
         kProtocolVersions.end();
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::Start(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  reapLocked();
  if (running_ >= limit_) return false;
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  try {
    it->thread = std::thread([this, it, f = std::move(f)] {
      f();
      std::lock_guard<std::mutex> done(mu_);
      it->done = true;
      --running_;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    tasks_.erase(it);
    return false;
  }
  ++running_;
  return true;
}

void TaskGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
  reapLocked();
}

MCPServer::MCPServer(Implementation impl, std::string instructions, std::vector<Tool> tools)
    : impl_(std::move(impl)), instructions_(std::move(instructions)), tools_(std::move(tools)) {}

MCPServer::~MCPServer() { tasks_.Wait(); }

std::shared_ptr<Session> MCPServer::NewSession() { return std::make_shared<Session>(*this); }

void Session::HandleText(std::shared_ptr<const std::string> text, const RequestContext& rc,
                         const Reply& reply) {
  auto m = readMessage(*text);
  if (!m) {
    reply(errorResponse(m.error().id, m.error().code, m.error().message));
    return;
  }
  Handle(std::move(text), *m, rc, reply);
}

void Session::Handle(std::shared_ptr<const std::string> text, const RPCMessage& m,
                     const RequestContext& rc, const Reply& reply) {
  if (m.kind == RPCKind::kResponse) return;  // this server sends no requests
  if (m.kind == RPCKind::kNotification) {
    if (m.method == "notifications/cancelled" && m.paramsIsObject) {
      auto id = m.Param("requestId");
      if (id && *id) {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = calls_.find(callKey(**id)); it != calls_.end()) it->second.Cancel();
      }
    }
    return;  // notifications/initialized and unknown notifications need nothing
  }

  if (m.method == "initialize") {
    std::optional<std::string> asked;
    if (m.paramsIsObject) {
      if (auto v = m.Param("protocolVersion"); v && *v) asked = stringValue(**v);
    }
    if (!asked) {
      reply(errorResponse(m.id, kInvalidParams,
                          "invalid params: initialize needs a \"protocolVersion\" string"));
      return;
    }
    std::string version =
        supportedProtocolVersion(*asked) ? *asked : std::string(kProtocolVersions[0]);
    {
      std::lock_guard<std::mutex> lock(mu_);
      initialized_ = true;
      version_ = version;
    }
    reply(resultResponse(m.id, [&](jsonx::Writer& w) {
      writeInitializeResult(w, version, server_.impl_, server_.instructions_);
    }));
    return;
  }
  if (m.method == "ping") {
    reply(resultResponse(m.id, [](jsonx::Writer& w) {
      w.BeginObject();
      w.EndObject();
    }));
    return;
  }
  bool ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready = initialized_;
  }
  bool known = m.method == "tools/list" || m.method == "tools/call";
  if (!known) {
    reply(errorResponse(m.id, kMethodNotFound, "method not found: " + base::Quote(m.method)));
    return;
  }
  if (!ready) {
    reply(errorResponse(m.id, kInvalidRequest,
                        "invalid request: " + base::Quote(m.method) + " before initialize"));
    return;
  }
  if (m.method == "tools/list") {
    reply(resultResponse(m.id, [&](jsonx::Writer& w) { writeToolList(w, server_.tools_); }));
    return;
  }
  call(std::move(text), m, rc, reply);
}

void Session::call(std::shared_ptr<const std::string> text, const RPCMessage& m,
                   const RequestContext& rc, const Reply& reply) {
  auto invalid = [&](const std::string& why) {
    reply(errorResponse(m.id, kInvalidParams, "invalid params: " + why));
  };
  if (!m.paramsIsObject) return invalid("tools/call needs an object of params");
  auto nameRaw = m.Param("name");
  if (!nameRaw) return invalid(nameRaw.error());
  std::optional<std::string> name = *nameRaw ? stringValue(**nameRaw) : std::nullopt;
  if (!name) return invalid("tools/call needs a \"name\" string");
  auto tool = std::find_if(server_.tools_.begin(), server_.tools_.end(),
                           [&](const Tool& t) { return t.name == *name; });
  if (tool == server_.tools_.end()) return invalid("unknown tool " + base::Quote(*name));
  auto argsRaw = m.Param("arguments");
  if (!argsRaw) return invalid(argsRaw.error());
  std::string_view arguments = *argsRaw ? **argsRaw : std::string_view("null");

  std::string key = callKey(m.id);
  RequestContext callRC{rc.ctx.WithCancel(), rc.scopes};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!calls_.emplace(key, callRC.ctx).second) {
      reply(errorResponse(m.id, kInvalidRequest,
                          "invalid request: id " + std::string(m.id) + " is already in use"));
      return;
    }
  }
  std::string id(m.id);
  const ToolHandler& handler = tool->handler;
  bool started = server_.tasks_.Start(
      [self = shared_from_this(), text, id, key, arguments, callRC, reply, &handler] {
        std::string response;
        try {
          ToolResult r = handler(callRC, arguments);
          response = encodeToolResult(id, r);
        } catch (const std::exception& e) {
          response = errorResponse(id, kInternalError, std::string("internal error: ") + e.what());
        }
        reply(std::move(response));
        std::lock_guard<std::mutex> lock(self->mu_);
        self->calls_.erase(key);
        self->cv_.notify_all();
      });
  if (!started) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.erase(key);
      cv_.notify_all();
    }
    reply(errorResponse(
        m.id, kServerError,
        "server busy: " + std::to_string(kMaxCallTasks) + " tool calls are in progress"));
  }
}

void Session::CancelAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, ctx] : calls_) ctx.Cancel();
}

void Session::WaitCalls() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return calls_.empty(); });
}

size_t Session::CallsInFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

std::string Session::ProtocolVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

}  // namespace orvinta::mcpserver
