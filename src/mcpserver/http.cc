#include "mcpserver/http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mcpserver/http_util.h"
#include "mcpserver/jsonrpc.h"
#include "mcpserver/server.h"

namespace orvinta::mcpserver {

namespace {

using Clock = std::chrono::steady_clock;
using httplib::Request;
using httplib::Response;

// Threads serving connections; each keeps its connection for its requests
// and the idle time between them.
constexpr size_t kHTTPWorkers = 64;
// Requests served on one connection before it is closed.
constexpr size_t kMaxRequestsPerConnection = 1000;
// How long a connection may sit idle between two requests.
constexpr std::chrono::seconds kKeepAliveIdle{10};
// How long a body read or a write may make no progress.
constexpr std::chrono::seconds kIOIdle{30};
// Bytes read from a connection at a time.
constexpr size_t kReadBufferBytes = 16 * 1024;
// Random bytes of a session identifier.
constexpr size_t kSessionIDBytes = 16;
// A connection closed with a body left unread is first read to its end, up
// to these limits, so that the client gets to read the answer instead of a
// reset.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kLingerBytes = 16 << 20;

constexpr std::string_view kNotFound = "404 page not found\n";

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasBody(const Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// One accepted connection as the HTTP library reads and writes it: buffered
// reads with a deadline for the request line and headers and an idle limit
// after them, writes with an idle limit and without SIGPIPE.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, int drainFd) : fd_(fd), drainFd_(drainFd), buf_(kReadBufferBytes) {}

  bool is_readable() const override { return pos_ < len_ || waitFor(POLLIN, readDeadline()); }
  bool is_writable() const override { return waitFor(POLLOUT, Clock::now() + kIOIdle); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!waitFor(POLLIN, readDeadline())) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(POLLOUT, Clock::now() + kIOIdle)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return fd_; }

  // Waits for the first byte of a request; false when the connection ends,
  // the wait runs out or the server drains.
  bool waitRequest(std::chrono::seconds limit) {
    if (pos_ < len_) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {drainFd_, POLLIN, 0}};
    auto deadline = Clock::now() + limit;
    for (;;) {
      int rc = ::poll(fds, 2, millisUntil(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0 || fds[1].revents != 0) return false;
      return (fds[0].revents & POLLIN) != 0;
    }
  }

  void beginRequest() {
    headerDeadline_ = Clock::now() + kHeaderTimeout;
    inHeaders_ = true;
    bodyPending_ = false;
    closeAfter_ = false;
  }
  // The library has read the headers of req.
  void headersRead(const Request& req) {
    inHeaders_ = false;
    bodyPending_ = hasBody(req);
  }
  // The route has the whole body of the request.
  void bodyRead() { bodyPending_ = false; }
  // The connection must not carry another request.
  void closeAfter() { closeAfter_ = true; }
  bool bodyPending() const { return bodyPending_; }
  // The connection cannot carry another request: an answer given before
  // its headers were read, a body left unread, or a route's wish.
  bool mustClose() const { return inHeaders_ || bodyPending_ || closeAfter_; }

 private:
  Clock::time_point readDeadline() const {
    return inHeaders_ ? headerDeadline_ : Clock::now() + kIOIdle;
  }

  bool waitFor(short events, Clock::time_point deadline) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      int rc = ::poll(&p, 1, millisUntil(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      if (events == POLLOUT && (p.revents & (POLLERR | POLLHUP)) != 0) return false;
      return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  void address(bool local, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len)
                   : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    }
    ip = buf;
  }

  int fd_;
  int drainFd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  Clock::time_point headerDeadline_{};
  bool inHeaders_ = false;
  bool bodyPending_ = false;
  bool closeAfter_ = false;
};

// The connection whose request this thread serves.
thread_local ConnStream* currentConn = nullptr;

// The HTTP library's server on a socket opened elsewhere, with its own
// connection loop: the header deadline, connections closed when a body was
// left unread, and a drain that ends idle connections and refuses new ones
// while the requests in progress finish.
class HTTPCore final : public httplib::Server {
 public:
  HTTPCore() : drainFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HTTPCore() override {
    if (drainFd_ >= 0) ::close(drainFd_);
  }

  bool ok() const { return drainFd_ >= 0; }
  void adopt(int fd) { svr_sock_ = fd; }

  // Idle connections close and new ones are closed at once.
  void beginDrain() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      draining_ = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(drainFd_, &one, sizeof one);
  }
  // True when no request is in progress by deadline.
  bool waitIdle(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return active_ == 0; });
  }
  // Cuts every connection: reads and writes in progress fail at once.
  void cutConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (draining_) {
        ::close(sock);
        return true;
      }
      conns_.insert(sock);
    }
    ConnStream conn(sock, drainFd_);
    currentConn = &conn;
    for (size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      if (!conn.waitRequest(served == 0 ? kHeaderTimeout : kKeepAliveIdle)) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (draining_) break;
        ++active_;
      }
      conn.beginRequest();
      bool closed = false;
      bool last = served + 1 == kMaxRequestsPerConnection;
      bool written =
          process_request(conn, last, closed, [&conn](Request& req) { conn.headersRead(req); });
      bool drain;
      {
        std::lock_guard<std::mutex> lock(mu_);
        --active_;
        drain = draining_;
        cv_.notify_all();
      }
      if (!written || closed || conn.mustClose() || drain) break;
    }
    currentConn = nullptr;
    bool linger = conn.bodyPending();
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns_.erase(sock);
      linger = linger && !draining_;
    }
    if (linger) discardInput(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  static void discardInput(int sock) {
    ::shutdown(sock, SHUT_WR);
    auto deadline = Clock::now() + kLingerTime;
    size_t total = 0;
    char buf[16 * 1024];
    while (total < kLingerBytes) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, millisUntil(deadline)) <= 0) return;
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) return;
      total += static_cast<size_t>(n);
    }
  }

  int drainFd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<int> conns_;
  size_t active_ = 0;
  bool draining_ = false;
};

// One answer awaited by the request that carried it.
class PendingReply {
 public:
  void Set(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(s);
    cv_.notify_all();
  }
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }
  // The answer when it comes within d.
  std::optional<std::string> WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, d, [this] { return value_.has_value(); })) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
};

struct HTTPSession {
  std::string id;
  std::shared_ptr<Session> mcp;
  Clock::time_point lastUsed;
};

// The client conversations of the endpoint, by session identifier.
class SessionTable {
 public:
  explicit SessionTable(MCPServer& server) : server_(server) {}

  // A new session; when the table is full, the least recently used session
  // without a running call is ended first. Nothing when every session has a
  // call running.
  base::Expected<std::shared_ptr<HTTPSession>> Create() {
    std::array<uint8_t, kSessionIDBytes> bytes{};
    ORVINTA_RETURN_IF_ERROR(base::CryptoRandom(bytes));
    auto s = std::make_shared<HTTPSession>();
    s->id = base::HexEncode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    s->mcp = server_.NewSession();
    s->lastUsed = Clock::now();
    std::shared_ptr<HTTPSession> evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (byID_.size() >= kMaxSessions) {
        auto oldest = byID_.end();
        for (auto it = byID_.begin(); it != byID_.end(); ++it) {
          if (it->second->mcp->CallsInFlight() != 0) continue;
          if (oldest == byID_.end() || it->second->lastUsed < oldest->second->lastUsed) {
            oldest = it;
          }
        }
        if (oldest == byID_.end()) {
          return base::Unexpected("too many sessions with calls in progress");
        }
        evicted = oldest->second;
        byID_.erase(oldest);
      }
      byID_.emplace(s->id, s);
    }
    if (evicted) evicted->mcp->CancelAll();
    return s;
  }

  std::shared_ptr<HTTPSession> Find(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byID_.find(id);
    if (it == byID_.end()) return nullptr;
    it->second->lastUsed = Clock::now();
    return it->second;
  }

  std::shared_ptr<HTTPSession> Remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byID_.find(id);
    if (it == byID_.end()) return nullptr;
    auto s = it->second;
    byID_.erase(it);
    return s;
  }

 private:
  MCPServer& server_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HTTPSession>> byID_;
};

void jsonError(Response& res, int status, int code, std::string_view message) {
  res.status = status;
  res.set_content(errorResponse({}, code, message), "application/json");
}

std::string_view mediaType(std::string_view v) { return trimOWS(v.substr(0, v.find(';'))); }

// What one ServeHTTP serves with.
struct Endpoint {
  const Auth* auth = nullptr;
  const ArtifactStore* artifacts = nullptr;
  WebOrigin base;
  bool loopbackListener = false;
  // Parent of every request's context; cancelled when the grace runs out.
  base::Context calls = base::Context::Background().WithCancel();
  std::unique_ptr<SessionTable> sessions;
};

// Origin and Host, then the route; requests with a body for "/mcp" POST go
// on to the route that reads it.
httplib::Server::HandlerResponse route(Endpoint& ep, const Request& req, Response& res) {
  using HR = httplib::Server::HandlerResponse;
  auto handled = [&] {
    // A body that no route read would be taken for the next request.
    if (hasBody(req) && currentConn != nullptr) {
      currentConn->closeAfter();
      res.set_header("Connection", "close");
    }
    return HR::Handled;
  };
  if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"), ep.base)) {
    plainError(res, 403, "forbidden: request origin not allowed\n");
    return handled();
  }
  if (ep.loopbackListener && req.has_header("Host") &&
      !hostAllowed(req.get_header_value("Host"), ep.base)) {
    plainError(res, 403, "forbidden: request host not allowed\n");
    return handled();
  }
  if (req.path == "/mcp") {
    if (!requireScope(ep.auth, "run", req, res)) return handled();
    if (req.method == "POST") return HR::Unhandled;
    if (req.method == "DELETE") {
      std::string id = req.get_header_value("Mcp-Session-Id");
      if (id.empty()) {
        jsonError(res, 400, kServerError, "Bad Request: Mcp-Session-Id header is required");
      } else if (auto s = ep.sessions->Remove(id)) {
        s->mcp->CancelAll();
        res.status = 200;
      } else {
        jsonError(res, 404, kSessionNotFound, "Session not found");
      }
      return handled();
    }
    res.set_header("Allow", "POST, DELETE");
    plainError(res, 405, "method not allowed\n");
    return handled();
  }
  if (req.path.compare(0, 11, "/artifacts/") == 0) {
    if (requireScope(ep.auth, "artifacts", req, res)) ep.artifacts->ServeHTTP(req, res);
    return handled();
  }
  plainError(res, 404, kNotFound);
  return handled();
}

void postMCP(Endpoint& ep, const Request& req, Response& res) {
  if (currentConn != nullptr) currentConn->bodyRead();
  Accepts acc = parseAccept(req.get_header_value("Accept"), req.has_header("Accept"));
  if (!acc.json && !acc.eventStream) {
    jsonError(res, 406, kServerError,
              "Not Acceptable: Client must accept application/json or text/event-stream");
    return;
  }
  if (base::ToLowerText(mediaType(req.get_header_value("Content-Type"))) != "application/json") {
    jsonError(res, 415, kServerError,
              "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  if (req.has_header("MCP-Protocol-Version") &&
      !supportedProtocolVersion(req.get_header_value("MCP-Protocol-Version"))) {
    jsonError(res, 400, kServerError,
              "Bad Request: Unsupported protocol version " +
                  base::Quote(req.get_header_value("MCP-Protocol-Version")));
    return;
  }
  auto text = std::make_shared<const std::string>(req.body);
  auto m = readMessage(*text);
  if (!m) {
    res.status = 400;
    res.set_content(errorResponse(m.error().id, m.error().code, m.error().message),
                    "application/json");
    return;
  }
  std::string sid = req.get_header_value("Mcp-Session-Id");
  std::shared_ptr<HTTPSession> session;
  if (m->kind == RPCKind::kRequest && m->method == "initialize") {
    if (!sid.empty()) {
      jsonError(res, 400, kInvalidRequest,
                "Bad Request: initialize must not carry an Mcp-Session-Id");
      return;
    }
    auto created = ep.sessions->Create();
    if (!created) {
      jsonError(res, 503, kServerError, "Service Unavailable: " + created.error().Message());
      return;
    }
    session = *created;
    res.set_header("Mcp-Session-Id", session->id);
  } else {
    if (sid.empty()) {
      jsonError(res, 400, kServerError, "Bad Request: Mcp-Session-Id header is required");
      return;
    }
    session = ep.sessions->Find(sid);
    if (!session) {
      jsonError(res, 404, kSessionNotFound, "Session not found");
      return;
    }
  }

  // The request's own context: cancelled when its client goes away.
  RequestContext rc{ep.calls.WithCancel(), std::nullopt};
  if (ep.auth != nullptr)
    rc = ep.auth->withRequestScopes(rc, req.get_header_value("Authorization"));
  if (m->kind != RPCKind::kRequest) {
    session->mcp->Handle(text, *m, rc, [](std::string) {});
    res.status = 202;
    return;
  }
  auto pending = std::make_shared<PendingReply>();
  session->mcp->Handle(text, *m, rc, [pending](std::string s) { pending->Set(std::move(s)); });

  bool stream = acc.eventStream && (!acc.json || m->method == "tools/call");
  if (!stream) {
    res.status = 200;
    res.set_content(pending->Wait(), "application/json");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  base::Context reqCtx = rc.ctx;
  res.set_chunked_content_provider(
      "text/event-stream",
      [pending, reqCtx](size_t, httplib::DataSink& sink) {
        if (auto answer = pending->WaitFor(kEventStreamHeartbeat)) {
          static constexpr std::string_view kHead = "event: message\ndata: ";
          bool ok = sink.write(kHead.data(), kHead.size()) &&
                    sink.write(answer->data(), answer->size()) && sink.write("\n\n", 2);
          if (!ok) return false;
          sink.done();
          return true;
        }
        static constexpr std::string_view kBeat = ": keep-alive\n\n";
        return sink.write(kBeat.data(), kBeat.size());
      },
      // A stream that did not end with its answer lost its client.
      [reqCtx](bool success) {
        if (!success) reqCtx.Cancel();
      });
}

void fillLibraryError(const Request&, Response& res) {
  if (!res.body.empty()) return;
  switch (res.status) {
    case 413:
      plainError(res, 413,
                 "request body larger than " + std::to_string(kMaxRequestBodyBytes) + " bytes\n");
      break;
    case 414:
      plainError(res, 414, "request URI too long\n");
      break;
    case 416:
      plainError(res, 416, "invalid range\n");
      break;
    case 400:
      plainError(res, 400, "bad request\n");
      break;
    default:
      break;
  }
}

}  // namespace

bool requireScope(const Auth* auth, std::string_view scope, const Request& req, Response& res) {
  if (!authEnabled(auth)) return true;
  std::optional<Token> t = auth->authenticate(req.get_header_value("Authorization"));
  if (!t) {
    res.set_header("WWW-Authenticate", "Bearer realm=\"orvinta-mcp\", charset=\"UTF-8\"");
    plainError(res, 401, "authentication required: send Authorization: Bearer <token>\n");
    return false;
  }
  if ((t->scopes & scopeBit(scope)) == 0) {
    plainError(res, 403, "forbidden: token lacks the " + base::Quote(scope) + " scope\n\n");
    return false;
  }
  return true;
}

std::optional<WebOrigin> parseWebOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  WebOrigin o;
  o.scheme = base::ToLowerText(url.substr(0, sep));
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth;
  std::string_view port;
  if (!auth.empty() && auth[0] == '[') {
    size_t end = auth.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, end - 1);
    std::string_view after = auth.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = auth.find(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = base::ToLowerText(host);
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
  } else {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p > 65535) return std::nullopt;
    o.port = p;
  }
  return o;
}

bool originAllowed(std::string_view origin, const WebOrigin& base) {
  auto o = parseWebOrigin(trimOWS(origin));
  if (!o) return false;
  if ((o->scheme == "http" || o->scheme == "https") && isLoopbackHost(o->host)) return true;
  return o->scheme == base.scheme && o->host == base.host && o->port == base.port;
}

bool hostAllowed(std::string_view host, const WebOrigin& base) {
  auto o = parseWebOrigin("http://" + std::string(trimOWS(host)));
  if (!o) return false;
  return isLoopbackHost(o->host) || o->host == base.host;
}

Accepts parseAccept(std::string_view header, bool present) {
  if (!present) return {true, true};
  Accepts a;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::string type = base::ToLowerText(mediaType(item));
    // A quality of zero excludes the type.
    bool refused = false;
    for (size_t semi = item.find(';'); semi != std::string_view::npos;
         semi = item.find(';', semi + 1)) {
      std::string_view param = trimOWS(item.substr(semi + 1, item.find(';', semi + 1) - semi - 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view q = param.substr(2);
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (refused) continue;
    if (type == "*/*") a.json = a.eventStream = true;
    if (type == "application/*" || type == "application/json") a.json = true;
    if (type == "text/*" || type == "text/event-stream") a.eventStream = true;
  }
  return a;
}

base::Expected<void> Server::ServeHTTP(const base::Context& ctx, Listener& listener,
                                       const ListenGuard& guard) {
  ORVINTA_RETURN_IF_ERROR(guard.CheckListen(listener.Addr()));
  if (!artifacts_) return base::Unexpected("http transport requires an artifact dir");
  ORVINTA_ASSIGN_OR_RETURN(HostPort hp, splitHostPort(listener.Addr()));
  if (base::TrimSpace(cfg_.BaseURL).empty()) {
    if (hp.host.empty() || hp.host == "::" || hp.host == "0.0.0.0") {
      return base::Unexpected(
          "external bind " + listener.Addr() +
          " needs --base-url: the wildcard listener address is not a routable artifact URL");
    }
    cfg_.BaseURL = "http://" + listener.Addr();
  }

  Endpoint ep;
  ep.auth = auth_;
  ep.artifacts = artifacts_.get();
  ep.base = parseWebOrigin(base::TrimSpace(cfg_.BaseURL)).value_or(WebOrigin{});
  ep.loopbackListener = isLoopbackHost(hp.host);
  ep.sessions = std::make_unique<SessionTable>(*tool_);

  HTTPCore core;
  if (!core.ok()) return base::Unexpected(base::PathError("eventfd", "", errno));
  core.new_task_queue = [] { return new httplib::ThreadPool(kHTTPWorkers); };
  core.set_payload_max_length(kMaxRequestBodyBytes);
  core.set_pre_routing_handler(
      [&ep](const Request& req, Response& res) { return route(ep, req, res); });
  core.Post("/mcp", [&ep](const Request& req, Response& res) { postMCP(ep, req, res); });
  core.set_error_handler(fillLibraryError);
  // A body announced as too large is refused before the client sends it.
  core.set_expect_100_continue_handler([](const Request& req, Response& res) {
    if (req.has_header("Content-Length") &&
        req.get_header_value<uint64_t>("Content-Length") > kMaxRequestBodyBytes) {
      res.status = 413;
      return 413;
    }
    return 100;
  });
  core.adopt(listener.Release());

  // The serving task hands its result to a one-place queue and never waits
  // for this function.
  auto served = std::make_shared<std::promise<bool>>();
  std::future<bool> result = served->get_future();
  std::thread serving([&core, served] { served->set_value(core.listen_after_bind()); });

  std::mutex mu;
  std::condition_variable cv;
  bool stopAsked = false;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> lock(mu);
    stopAsked = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopAsked) {
      if (cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopAsked; })) break;
      if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    }
  }

  bool graceful = true;
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    core.beginDrain();
    graceful = core.waitIdle(Clock::now() + kShutdownGrace);
    if (!graceful) {
      ep.calls.Cancel();
      core.cutConnections();
    }
    // stop() acts only once the accept loop runs.
    while (!core.is_running() &&
           result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    if (core.is_running()) core.stop();
  }
  serving.join();
  bool listenOK = result.get();
  // Nothing may outlive the endpoint: calls whose client went away end here.
  ep.calls.Cancel();
  tool_->WaitCalls();
  if (!graceful) {
    return base::Unexpected(
        base::WithPrefix("shutdown HTTP server: ", base::ErrDeadlineExceeded()));
  }
  if (!listenOK && !stopAsked) return base::Unexpected("serve HTTP: the listener failed");
  return {};
}

}  // namespace orvinta::mcpserver
