#include "mcpserver/http.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mcpserver/http_util.h"
#include "mcpserver/jsonrpc.h"
#include "mcpserver/server.h"

// The transport is one event loop, run by the thread that calls ServeHTTP,
// which accepts, reads and writes every connection without blocking, and a
// few workers that run the route of each complete request. A connection
// that is idle, slow or stalled costs a socket, a timer and its buffered
// bytes, and is closed by its deadline; it never holds a worker. Answers
// that come later (a tool call's response, a file's next piece) are posted
// back to the loop, which writes them.

namespace orvinta::mcpserver {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Threads that serve complete requests. A route runs for a moment (a few
// file-system calls, a JSON message handed to the MCP server): no worker
// ever waits for a client or for a tool call.
constexpr size_t kHTTPWorkers = 8;
// Requests served on one connection before it is closed.
constexpr size_t kMaxRequestsPerConnection = 1000;
// Bytes read from a connection at a time, and reads per wake-up before
// other connections get their turn.
constexpr size_t kReadBytes = 16 * 1024;
constexpr int kReadsPerWakeup = 4;
// Bytes of a following request kept while one is served; beyond it the
// connection is not read until the answer is out.
constexpr size_t kPipelinedBytes = kMaxHeaderBytes;
// Bytes of a file read at a time for an answer; at most one such piece
// waits per connection.
constexpr size_t kFileChunkBytes = 16 * 1024;
// An answer buffer grown larger than this is given back once written.
constexpr size_t kKeptBufferBytes = 64 * 1024;
// Random bytes of a session identifier.
constexpr size_t kSessionIDBytes = 16;
// A connection closed after an answer is first read to its end, up to
// these limits, so that the client gets to read the answer instead of a
// reset.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kLingerBytes = 16 << 20;
// Descriptors kept for everything but connections (files of runs, the URL
// fetcher, the artifact store).
constexpr rlim_t kSpareFiles = 256;
// After the system refused a connection for lack of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{50};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A fixed set of threads running jobs in arrival order.
class WorkerPool {
 public:
  explicit WorkerPool(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

  // Drops the jobs not started and waits for the running ones.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ && threads_.empty()) return;
      stopped_ = true;
      dropped.swap(jobs_);
      cv_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// One answer awaited by the request that carried it. Set comes from the
// thread that answers (a tool call's task); notify then tells the event loop.
class PendingReply {
 public:
  explicit PendingReply(std::function<void()> notify) : notify_(std::move(notify)) {}
  void Set(std::string s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_ = std::move(s);
    }
    notify_();
  }
  std::optional<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<std::string> v = std::move(value_);
    value_.reset();
    return v;
  }

 private:
  std::function<void()> notify_;
  std::mutex mu_;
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

void jsonError(HTTPResponse& res, int status, int code, std::string_view message) {
  res.status = status;
  res.setContent(errorResponse({}, code, message), "application/json");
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

// What a route answers: at once, or later through pending (a JSON-RPC
// response that a tool call's task gives), as one JSON body or as an event
// stream.
struct Answer {
  HTTPResponse res;
  std::shared_ptr<PendingReply> pending;
  bool stream = false;
  // The request's own context, cancelled when its client goes away.
  std::optional<base::Context> call;
};

enum class Route { kAnswered, kPostMCP, kDeleteMCP, kArtifacts };

// Origin and Host, then the route, on the headers alone: a refused request
// is answered before its body is read.
Route preRoute(const Endpoint& ep, const HTTPRequest& req, HTTPResponse& res) {
  if (req.hasHeader("Origin") && !originAllowed(req.header("Origin"), ep.base)) {
    plainError(res, 403, "forbidden: request origin not allowed\n");
    return Route::kAnswered;
  }
  if (ep.loopbackListener && req.hasHeader("Host") && !hostAllowed(req.header("Host"), ep.base)) {
    plainError(res, 403, "forbidden: request host not allowed\n");
    return Route::kAnswered;
  }
  if (req.path == "/mcp") {
    if (!requireScope(ep.auth, "run", req, res)) return Route::kAnswered;
    if (req.method == "POST") return Route::kPostMCP;
    if (req.method == "DELETE") return Route::kDeleteMCP;
    res.setHeader("Allow", "POST, DELETE");
    plainError(res, 405, "method not allowed\n");
    return Route::kAnswered;
  }
  if (req.path.starts_with("/artifacts/")) {
    if (!requireScope(ep.auth, "artifacts", req, res)) return Route::kAnswered;
    return Route::kArtifacts;
  }
  plainError(res, 404, kNotFound);
  return Route::kAnswered;
}

HTTPResponse deleteMCP(Endpoint& ep, const HTTPRequest& req) {
  HTTPResponse res;
  std::string id(req.header("Mcp-Session-Id"));
  if (id.empty()) {
    jsonError(res, 400, kServerError, "Bad Request: Mcp-Session-Id header is required");
  } else if (auto s = ep.sessions->Remove(id)) {
    s->mcp->CancelAll();
    res.status = 200;
  } else {
    jsonError(res, 404, kSessionNotFound, "Session not found");
  }
  return res;
}

Answer postMCP(Endpoint& ep, HTTPRequest& req,
               const std::function<std::shared_ptr<PendingReply>()>& newPending) {
  Answer a;
  HTTPResponse& res = a.res;
  Accepts acc = parseAccept(req.header("Accept"), req.hasHeader("Accept"));
  if (!acc.json && !acc.eventStream) {
    jsonError(res, 406, kServerError,
              "Not Acceptable: Client must accept application/json or text/event-stream");
    return a;
  }
  if (base::ToLowerText(mediaType(req.header("Content-Type"))) != "application/json") {
    jsonError(res, 415, kServerError,
              "Unsupported Media Type: Content-Type must be application/json");
    return a;
  }
  if (req.hasHeader("MCP-Protocol-Version") &&
      !supportedProtocolVersion(req.header("MCP-Protocol-Version"))) {
    jsonError(res, 400, kServerError,
              "Bad Request: Unsupported protocol version " +
                  base::Quote(req.header("MCP-Protocol-Version")));
    return a;
  }
  auto text = std::make_shared<const std::string>(std::move(req.body));
  auto m = readMessage(*text);
  if (!m) {
    res.status = 400;
    res.setContent(errorResponse(m.error().id, m.error().code, m.error().message),
                   "application/json");
    return a;
  }
  std::string sid(req.header("Mcp-Session-Id"));
  std::shared_ptr<HTTPSession> session;
  if (m->kind == RPCKind::kRequest && m->method == "initialize") {
    if (!sid.empty()) {
      jsonError(res, 400, kInvalidRequest,
                "Bad Request: initialize must not carry an Mcp-Session-Id");
      return a;
    }
    auto created = ep.sessions->Create();
    if (!created) {
      jsonError(res, 503, kServerError, "Service Unavailable: " + created.error().Message());
      return a;
    }
    session = *created;
    res.setHeader("Mcp-Session-Id", session->id);
  } else {
    if (sid.empty()) {
      jsonError(res, 400, kServerError, "Bad Request: Mcp-Session-Id header is required");
      return a;
    }
    session = ep.sessions->Find(sid);
    if (!session) {
      jsonError(res, 404, kSessionNotFound, "Session not found");
      return a;
    }
  }

  RequestContext rc{ep.calls.WithCancel(), std::nullopt};
  if (ep.auth != nullptr) rc = ep.auth->withRequestScopes(rc, req.header("Authorization"));
  if (m->kind != RPCKind::kRequest) {
    session->mcp->Handle(text, *m, rc, [](std::string) {});
    res.status = 202;
    return a;
  }
  a.pending = newPending();
  a.call = rc.ctx;
  a.stream = acc.eventStream && (!acc.json || m->method == "tools/call");
  res.status = 200;
  if (a.stream) res.setHeader("Cache-Control", "no-cache");
  session->mcp->Handle(text, *m, rc,
                       [pending = a.pending](std::string s) { pending->Set(std::move(s)); });
  return a;
}

// Reads length bytes at offset of the file, fewer only at its end.
std::optional<std::string> readChunk(const FileBody& f, int64_t offset, size_t length) {
  std::string buf(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(f.fd, buf.data() + got, length - got,
                        static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A file cut short while it is sent ends the answer.
  if (got < length) return std::nullopt;
  return buf;
}

class Core;

// One accepted connection, driven by the event loop: it reads a request's
// headers and, when the route wants it, its body under their deadlines,
// hands the complete request to a worker, and writes the answer without
// ever blocking. Every member runs on the loop's thread.
class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, tcp::socket sock);

  void start();
  // Closes at once; a call still waiting for its answer here is cancelled.
  void close();
  // Closes with a reset: the answer still unsent is dropped with the
  // buffers the system keeps for it.
  void abandon();
  // The server shuts down: a connection without a request in progress
  // closes now, one with a request closes after its answer.
  void drain();

  bool closed() const noexcept { return phase_ == Phase::kClosed; }
  // Whether it may be closed to make room for a new connection, and how
  // late: 1 for a connection without a request in progress, 2 for one
  // still reading a body, 0 (never) for one whose request a worker or an
  // answer holds.
  int evictRank() const noexcept {
    switch (phase_) {
      case Phase::kIdle:
      case Phase::kHeaders:
      case Phase::kLinger:
        return 1;
      case Phase::kBody:
        return 2;
      default:
        return 0;
    }
  }

  // Where the core lists it, and in which list.
  std::list<std::shared_ptr<Conn>>::iterator slot;
  bool trusted = false;

 private:
  enum class Phase {
    kIdle,       // waiting for the first byte of the next request
    kHeaders,    // reading a request's line and headers
    kBody,       // reading the body of a request the route wants
    kWorking,    // a worker has the request
    kAwaiting,   // waiting for a JSON-RPC response to send as JSON
    kStreaming,  // an event-stream answer is open, waiting for its response
    kWriting,    // writing the rest of a complete answer
    kFile,       // writing an answer whose body comes from a file
    kLinger,     // answer sent, reading the client's rest before closing
    kClosed,
  };

  bool reading() const noexcept {
    return phase_ == Phase::kIdle || phase_ == Phase::kHeaders || phase_ == Phase::kBody;
  }
  bool outPending() const noexcept { return outPos_ < out_.size(); }

  void armRead();
  void onReadable(const error_code& ec);
  void onBytes(const char* data, size_t n);
  void armWrite();
  void armTimer();
  void onTimer(uint64_t seq, const error_code& ec);
  Clock::time_point nextDeadline() const;

  void parse();
  void headersDone();
  void dispatch(Route r);
  void onAnswer(uint64_t gen, Answer a);
  void onReplyReady(uint64_t gen);
  void requestChunk();
  void onChunk(uint64_t gen, std::optional<std::string> data);
  void respond(HTTPResponse res);
  void startStream(const HTTPResponse& res);
  void queue(std::string_view bytes);
  void queueChunk(std::string_view data);
  void flush();
  bool clientTook(bool wrote);
  void written();
  void finishRequest();
  void nextRequest();
  void closeAfterAnswer();
  void peerGone(bool reset);
  void cancelCall();
  std::string head(const HTTPResponse& res, std::optional<uint64_t> length) const;

  Core& core_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  Phase phase_ = Phase::kHeaders;
  Clock::time_point readDeadline_{};
  // When the answer began or the client last acknowledged bytes of it; the
  // write deadline counts from here.
  Clock::time_point lastProgress_{};
  Clock::time_point beatAt_{};
  Clock::time_point lingerUntil_{};
  Clock::time_point timerAt_ = Clock::time_point::max();
  uint64_t timerSeq_ = 0;
  bool timerArmed_ = false;
  bool readArmed_ = false;
  bool writeArmed_ = false;

  std::string in_;  // bytes read and not yet consumed
  std::unique_ptr<RequestReader> reader_;
  std::string out_;  // bytes to write from outPos_ on
  size_t outPos_ = 0;
  uint64_t handed_ = 0;  // bytes the system took from us on this connection
  uint64_t acked_ = 0;   // of them, acknowledged by the client when last looked
  size_t lingered_ = 0;

  size_t served_ = 0;
  uint64_t gen_ = 0;  // the request in progress; late answers of an earlier one are dropped
  bool busy_ = false;
  bool closeAfter_ = false;
  bool peerClosed_ = false;
  bool headRequest_ = false;
  bool chunked_ = false;
  int version_ = 11;

  std::shared_ptr<PendingReply> pending_;
  std::optional<base::Context> call_;
  HTTPResponse awaiting_;  // status and headers of a JSON answer still to come
  std::shared_ptr<const FileBody> file_;
  int64_t fileQueued_ = 0;
  bool chunkPending_ = false;
};

// The event loop: the listener, every connection, the workers and the
// shutdown. All of it runs on the thread that calls Run, except RequestStop.
class Core {
 public:
  Core(Endpoint& ep, const HTTPLimits& limits, size_t maxConnections)
      : ep(ep),
        limits(limits),
        workers(kHTTPWorkers),
        acceptor_(io_),
        acceptPause_(io_),
        grace_(io_),
        work_(io_.get_executor()),
        maxConnections_(std::max<size_t>(maxConnections, 1)) {}

  base::Expected<void> Adopt(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      int err = errno;
      ::close(fd);
      return base::Unexpected(base::PathError("getsockname", "", err));
    }
    error_code ec;
    acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Unexpected("serve HTTP: " + ec.message());
    }
    return {};
  }

  // Serves until the shutdown has ended. The error of a listener that
  // failed, if any.
  base::Expected<void> Run() {
    accept();
    io_.run();
    workers.Stop();
    // Handlers of the closed sockets and timers let go of their connections.
    io_.restart();
    io_.poll();
    if (failure_) return base::Unexpected(*failure_);
    return {};
  }

  // From any thread: stop accepting, let the requests in progress finish
  // within the grace, then end.
  void RequestStop() {
    asio::post(io_, [this] { beginDrain(); });
  }

  // The grace ran out and calls were cut.
  bool cutShort() const noexcept { return cutShort_; }

  asio::io_context& io() noexcept { return io_; }
  char* scratch() noexcept { return scratch_.data(); }
  bool draining() const noexcept { return draining_; }

  void beginRequest() { ++inFlight_; }
  void endRequest() {
    --inFlight_;
    if (draining_ && inFlight_ == 0) finish();
  }

  // The connection proved itself: it moves behind every one that did not.
  void trust(Conn& c) {
    if (c.trusted) return;
    c.trusted = true;
    trusted_.splice(trusted_.end(), fresh_, c.slot);
  }

  void remove(Conn& c) {
    (c.trusted ? trusted_ : fresh_).erase(c.slot);
    --open_;
  }

  Endpoint& ep;
  const HTTPLimits limits;
  WorkerPool workers;

 private:
  void accept() {
    acceptor_.async_accept(
        [this](const error_code& ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
  }

  void onAccept(const error_code& ec, tcp::socket sock) {
    if (draining_) return;
    if (ec) {
      int e = ec.value();
      if (e == ECONNABORTED || e == EINTR || e == EAGAIN || e == EPROTO) return accept();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        acceptPause_.expires_after(kAcceptPause);
        acceptPause_.async_wait([this](const error_code& wec) {
          if (!wec && !draining_) accept();
        });
        return;
      }
      failure_ = "serve HTTP: accept: " + ec.message();
      finish();
      return;
    }
    if (!makeRoom()) {
      error_code ignored;
      sock.close(ignored);
    } else {
      auto c = std::make_shared<Conn>(*this, std::move(sock));
      fresh_.push_back(c);
      c->slot = std::prev(fresh_.end());
      ++open_;
      c->start();
    }
    accept();
  }

  // Below the bound, or a connection closed to get there: the oldest that
  // never proved itself before the oldest that did, and within each one
  // without a request in progress before one still reading a body.
  bool makeRoom() {
    if (open_ < maxConnections_) return true;
    for (auto* list : {&fresh_, &trusted_}) {
      for (int rank : {1, 2}) {
        for (const auto& c : *list) {
          if (c->evictRank() == rank) {
            std::shared_ptr<Conn> victim = c;
            victim->close();
            return true;
          }
        }
      }
    }
    return false;
  }

  std::vector<std::shared_ptr<Conn>> all() const {
    std::vector<std::shared_ptr<Conn>> v(fresh_.begin(), fresh_.end());
    v.insert(v.end(), trusted_.begin(), trusted_.end());
    return v;
  }

  void beginDrain() {
    if (draining_) return;
    draining_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    acceptPause_.cancel();
    for (const auto& c : all()) c->drain();
    if (inFlight_ == 0) return finish();
    grace_.expires_after(kShutdownGrace);
    grace_.async_wait([this](const error_code& ec) {
      if (ec) return;
      cutShort_ = true;
      ep.calls.Cancel();
      finish();
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    draining_ = true;
    grace_.cancel();
    acceptPause_.cancel();
    error_code ignored;
    acceptor_.close(ignored);
    for (const auto& c : all()) c->close();
    work_.reset();
    io_.stop();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer acceptPause_;
  asio::steady_timer grace_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Connections in the order they were accepted: those that never proved
  // themselves (fresh_) are closed first when room is needed.
  std::list<std::shared_ptr<Conn>> fresh_;
  std::list<std::shared_ptr<Conn>> trusted_;
  size_t open_ = 0;
  size_t inFlight_ = 0;
  size_t maxConnections_;
  bool draining_ = false;
  bool finished_ = false;
  bool cutShort_ = false;
  std::optional<std::string> failure_;
  std::array<char, kReadBytes> scratch_{};
};

Conn::Conn(Core& core, tcp::socket sock) : core_(core), sock_(std::move(sock)), timer_(core.io()) {}

void Conn::start() {
  error_code ec;
  sock_.non_blocking(true, ec);
  if (!ec) sock_.set_option(tcp::no_delay(true), ec);
  if (ec) return close();
  reader_ = std::make_unique<RequestReader>();
  // The first request's headers are timed from the connection's start.
  phase_ = Phase::kHeaders;
  readDeadline_ = Clock::now() + core_.limits.HeaderTimeout;
  armRead();
  armTimer();
}

void Conn::armRead() {
  if (readArmed_ || closed() || peerClosed_) return;
  bool busyPhase = !reading() && phase_ != Phase::kLinger;
  if (busyPhase && in_.size() >= kPipelinedBytes) return;
  readArmed_ = true;
  sock_.async_wait(tcp::socket::wait_read,
                   [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
}

void Conn::onReadable(const error_code& ec) {
  readArmed_ = false;
  if (closed()) return;
  if (ec) return peerGone(true);
  for (int i = 0; i < kReadsPerWakeup; ++i) {
    size_t room = kReadBytes;
    if (!reading() && phase_ != Phase::kLinger) {
      if (in_.size() >= kPipelinedBytes) return;
      room = std::min(room, kPipelinedBytes - in_.size());
    }
    error_code rec;
    size_t n = sock_.read_some(asio::buffer(core_.scratch(), room), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) break;
    if (rec == asio::error::eof) return peerGone(false);
    if (rec) return peerGone(true);
    onBytes(core_.scratch(), n);
    if (closed() || peerClosed_) return;
  }
  armRead();
}

void Conn::onBytes(const char* data, size_t n) {
  if (phase_ == Phase::kLinger) {
    lingered_ += n;
    if (lingered_ >= kLingerBytes) close();
    return;
  }
  in_.append(data, n);
  if (phase_ == Phase::kIdle) {
    phase_ = Phase::kHeaders;
    readDeadline_ = Clock::now() + core_.limits.HeaderTimeout;
    armTimer();
  }
  if (phase_ == Phase::kHeaders || phase_ == Phase::kBody) parse();
}

void Conn::parse() {
  size_t used = reader_->Read(in_);
  in_.erase(0, used);
  switch (reader_->state()) {
    case RequestReader::State::kNeedMore:
      return;
    case RequestReader::State::kFailed: {
      if (!busy_) {
        busy_ = true;
        core_.beginRequest();
      }
      closeAfter_ = true;
      HTTPResponse res;
      plainError(res, reader_->failStatus(), reader_->failText());
      return respond(std::move(res));
    }
    case RequestReader::State::kHeaderDone:
      return headersDone();
    case RequestReader::State::kDone:
      if (phase_ == Phase::kHeaders) return headersDone();
      return dispatch(Route::kPostMCP);
  }
}

void Conn::headersDone() {
  const HTTPRequest& req = reader_->request();
  busy_ = true;
  core_.beginRequest();
  version_ = req.version;
  headRequest_ = req.method == "HEAD";
  if (!reader_->keepAlive() || ++served_ >= kMaxRequestsPerConnection || core_.draining()) {
    closeAfter_ = true;
  }
  if (!trusted) {
    const Auth* auth = core_.ep.auth;
    if (!authEnabled(auth) || auth->authenticate(req.header("Authorization"))) core_.trust(*this);
  }
  bool bodyFollows = reader_->state() == RequestReader::State::kHeaderDone;
  HTTPResponse res;
  Route r = preRoute(core_.ep, req, res);
  if (r == Route::kPostMCP && bodyFollows) {
    reader_->ReadBody();
    // A body announced over the limit is refused before the client sends it.
    if (reader_->state() == RequestReader::State::kFailed) return parse();
    if (base::EqualFoldASCII(trimOWS(req.header("Expect")), "100-continue") && version_ >= 11) {
      queue("HTTP/1.1 100 Continue\r\n\r\n");
    }
    phase_ = Phase::kBody;
    readDeadline_ = Clock::now() + core_.limits.BodyTimeout;
    armTimer();
    flush();
    if (!closed() && phase_ == Phase::kBody && !in_.empty()) parse();
    return;
  }
  // A body that no route reads would be taken for the next request.
  if (bodyFollows) closeAfter_ = true;
  if (r == Route::kAnswered) return respond(std::move(res));
  dispatch(r);
}

void Conn::dispatch(Route r) {
  phase_ = Phase::kWorking;
  armTimer();
  armRead();
  auto req = std::make_shared<HTTPRequest>(std::move(reader_->request()));
  asio::io_context& io = core_.io();
  std::weak_ptr<Conn> weak = weak_from_this();
  uint64_t gen = gen_;
  Endpoint& ep = core_.ep;
  core_.workers.Post([self = shared_from_this(), r, req, &io, weak, gen, &ep]() mutable {
    Answer a;
    switch (r) {
      case Route::kPostMCP:
        a = postMCP(ep, *req, [&io, weak, gen] {
          return std::make_shared<PendingReply>([&io, weak, gen] {
            asio::post(io, [weak, gen] {
              if (auto c = weak.lock()) c->onReplyReady(gen);
            });
          });
        });
        break;
      case Route::kDeleteMCP:
        a.res = deleteMCP(ep, *req);
        break;
      case Route::kArtifacts:
        ep.artifacts->ServeHTTP(*req, a.res);
        break;
      case Route::kAnswered:
        break;
    }
    // The connection is let go of on the loop's thread only.
    asio::post(io, [self = std::move(self), gen, a = std::move(a)]() mutable {
      self->onAnswer(gen, std::move(a));
    });
  });
}

void Conn::onAnswer(uint64_t gen, Answer a) {
  if (closed() || gen != gen_) {
    if (a.call) a.call->Cancel();
    return;
  }
  if (!a.pending) return respond(std::move(a.res));
  pending_ = std::move(a.pending);
  call_ = std::move(a.call);
  if (peerClosed_) {
    cancelCall();
    return close();
  }
  if (a.stream) {
    startStream(a.res);
  } else {
    phase_ = Phase::kAwaiting;
    awaiting_ = std::move(a.res);
  }
  armTimer();
  onReplyReady(gen_);
}

void Conn::onReplyReady(uint64_t gen) {
  if (closed() || gen != gen_ || !pending_) return;
  std::optional<std::string> v = pending_->Take();
  if (!v) return;
  pending_.reset();
  call_.reset();
  if (phase_ == Phase::kAwaiting) {
    HTTPResponse res = std::move(awaiting_);
    res.setContent(std::move(*v), "application/json");
    return respond(std::move(res));
  }
  if (phase_ != Phase::kStreaming) return;
  std::string event = "event: message\ndata: ";
  event += *v;
  event += "\n\n";
  queueChunk(event);
  if (chunked_) queue("0\r\n\r\n");
  phase_ = Phase::kWriting;
  flush();
}

void Conn::startStream(const HTTPResponse& res) {
  phase_ = Phase::kStreaming;
  chunked_ = version_ >= 11;
  // Without chunks the stream ends with the connection.
  if (!chunked_) closeAfter_ = true;
  HTTPResponse h = res;
  h.setHeader("Content-Type", "text/event-stream");
  queue(head(h, std::nullopt));
  beatAt_ = Clock::now() + core_.limits.EventStreamHeartbeat;
  flush();
}

void Conn::respond(HTTPResponse res) {
  chunked_ = false;
  if (res.file) {
    int64_t length = res.file->length;
    queue(head(res, static_cast<uint64_t>(length)));
    if (!headRequest_) {
      phase_ = Phase::kFile;
      file_ = std::move(res.file);
      fileQueued_ = 0;
      requestChunk();
      return flush();
    }
  } else {
    // A 304 carries "Content-Length: 0", which clients that read a body
    // without a length up to the connection's end rely on.
    bool noBody = res.status == 204 || res.status / 100 == 1;
    queue(head(res, noBody ? std::nullopt : std::optional<uint64_t>(res.body.size())));
    if (!headRequest_ && !noBody) queue(res.body);
  }
  phase_ = Phase::kWriting;
  flush();
}

void Conn::requestChunk() {
  if (chunkPending_ || !file_ || fileQueued_ >= file_->length) return;
  if (out_.size() - outPos_ >= kFileChunkBytes) return;
  size_t n = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(kFileChunkBytes), file_->length - fileQueued_));
  chunkPending_ = true;
  asio::io_context& io = core_.io();
  core_.workers.Post([self = shared_from_this(), file = file_, at = file_->offset + fileQueued_, n,
                      gen = gen_, &io]() mutable {
    std::optional<std::string> data = readChunk(*file, at, n);
    asio::post(io, [self = std::move(self), gen, data = std::move(data)]() mutable {
      self->onChunk(gen, std::move(data));
    });
  });
}

void Conn::onChunk(uint64_t gen, std::optional<std::string> data) {
  if (closed() || gen != gen_) return;
  chunkPending_ = false;
  if (!data) return close();
  fileQueued_ += static_cast<int64_t>(data->size());
  queue(*data);
  flush();
}

void Conn::queue(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!outPending()) {
    out_.clear();
    outPos_ = 0;
    // A file's next piece continues its answer: its clock keeps running.
    if (phase_ != Phase::kFile) lastProgress_ = Clock::now();
  } else if (outPos_ >= kKeptBufferBytes) {
    out_.erase(0, outPos_);
    outPos_ = 0;
  }
  out_.append(bytes);
}

void Conn::queueChunk(std::string_view data) {
  if (!chunked_) return queue(data);
  char size[24];
  int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  queue(std::string_view(size, static_cast<size_t>(len)));
  queue(data);
  queue("\r\n");
}

void Conn::flush() {
  if (writeArmed_ || closed()) return;
  bool wrote = false;
  while (outPending()) {
    error_code ec;
    size_t n = sock_.write_some(asio::buffer(out_.data() + outPos_, out_.size() - outPos_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (clientTook(wrote)) lastProgress_ = Clock::now();
      armWrite();
      armTimer();
      return;
    }
    if (ec) {
      // The client went away while its answer was written.
      cancelCall();
      return abandon();
    }
    outPos_ += n;
    handed_ += n;
    wrote = true;
  }
  if (clientTook(wrote)) lastProgress_ = Clock::now();
  out_.clear();
  outPos_ = 0;
  if (out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
  written();
}

// Whether the client acknowledged bytes since the last look. What the system
// takes into its send buffer is no sign: a client that reads nothing still
// gets megabytes buffered for it, and under load filling that buffer a piece
// at a time takes seconds, which would move the write deadline on by as
// much. Where the unacknowledged count cannot be read, a write (wrote)
// stands for progress.
bool Conn::clientTook(bool wrote) {
  int unacked = 0;
  if (::ioctl(sock_.native_handle(), TIOCOUTQ, &unacked) != 0 || unacked < 0) return wrote;
  const uint64_t acked = handed_ - std::min<uint64_t>(handed_, static_cast<uint64_t>(unacked));
  if (acked <= acked_) return false;
  acked_ = acked;
  return true;
}

void Conn::armWrite() {
  writeArmed_ = true;
  sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
    self->writeArmed_ = false;
    if (self->closed()) return;
    if (ec) {
      self->cancelCall();
      return self->abandon();
    }
    self->flush();
  });
}

void Conn::written() {
  switch (phase_) {
    case Phase::kWriting:
      return finishRequest();
    case Phase::kFile:
      if (fileQueued_ >= file_->length && !chunkPending_) return finishRequest();
      return requestChunk();
    default:
      return;
  }
}

void Conn::finishRequest() {
  busy_ = false;
  ++gen_;
  pending_.reset();
  call_.reset();
  file_.reset();
  chunkPending_ = false;
  awaiting_ = HTTPResponse();
  core_.endRequest();
  if (closed()) return;
  if (closeAfter_ || peerClosed_ || core_.draining()) return closeAfterAnswer();
  nextRequest();
}

void Conn::nextRequest() {
  reader_ = std::make_unique<RequestReader>();
  headRequest_ = false;
  chunked_ = false;
  if (in_.empty()) {
    phase_ = Phase::kIdle;
    readDeadline_ = Clock::now() + core_.limits.IdleTimeout;
    if (in_.capacity() > kReadBytes) std::string().swap(in_);
  } else {
    phase_ = Phase::kHeaders;
    readDeadline_ = Clock::now() + core_.limits.HeaderTimeout;
  }
  armRead();
  armTimer();
  // A request already buffered is read on a later turn of the loop: answers
  // given at once would otherwise nest one call deeper per request.
  if (phase_ == Phase::kHeaders) {
    asio::post(core_.io(), [self = shared_from_this()] {
      if (self->phase_ == Phase::kHeaders) self->parse();
    });
  }
}

// Half-closes and reads what the client still sends, so that a client
// still writing a refused body reads the answer instead of a reset.
void Conn::closeAfterAnswer() {
  if (peerClosed_) return close();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  phase_ = Phase::kLinger;
  in_.clear();
  lingered_ = 0;
  lingerUntil_ = Clock::now() + kLingerTime;
  armRead();
  armTimer();
}

void Conn::peerGone(bool reset) {
  switch (phase_) {
    case Phase::kWorking:
    case Phase::kWriting:
    case Phase::kFile:
      // A client that only closed its side may still read the answer; a
      // call still to come is cancelled when it comes.
      if (!reset) {
        peerClosed_ = true;
        return;
      }
      cancelCall();
      return close();
    default:
      cancelCall();
      return close();
  }
}

void Conn::cancelCall() {
  if (pending_ && call_) call_->Cancel();
}

void Conn::drain() {
  if (!busy_) return close();
  closeAfter_ = true;
}

void Conn::close() {
  if (closed()) return;
  auto self = shared_from_this();
  cancelCall();
  bool wasBusy = busy_;
  busy_ = false;
  phase_ = Phase::kClosed;
  error_code ec;
  sock_.close(ec);
  timer_.cancel();
  pending_.reset();
  call_.reset();
  file_.reset();
  reader_.reset();
  std::string().swap(in_);
  std::string().swap(out_);
  outPos_ = 0;
  core_.remove(*this);
  if (wasBusy) core_.endRequest();
}

void Conn::abandon() {
  if (closed()) return;
  error_code ec;
  sock_.set_option(asio::socket_base::linger(true, 0), ec);
  close();
}

Clock::time_point Conn::nextDeadline() const {
  Clock::time_point t = Clock::time_point::max();
  if (reading()) t = readDeadline_;
  if (phase_ == Phase::kLinger) t = lingerUntil_;
  if (phase_ == Phase::kStreaming) t = std::min(t, beatAt_);
  if (outPending()) t = std::min(t, lastProgress_ + core_.limits.WriteTimeout);
  return t;
}

void Conn::armTimer() {
  if (closed()) return;
  Clock::time_point next = nextDeadline();
  if (next == Clock::time_point::max()) return;
  // A timer that fires later than needed is moved; one that fires earlier
  // looks again then.
  if (timerArmed_ && timerAt_ <= next) return;
  timerArmed_ = true;
  timerAt_ = next;
  uint64_t seq = ++timerSeq_;
  timer_.expires_at(next);
  timer_.async_wait(
      [self = shared_from_this(), seq](const error_code& ec) { self->onTimer(seq, ec); });
}

void Conn::onTimer(uint64_t seq, const error_code& ec) {
  if (seq != timerSeq_ || closed()) return;
  timerArmed_ = false;
  if (ec) return;
  Clock::time_point now = Clock::now();
  if (outPending() && now >= lastProgress_ + core_.limits.WriteTimeout) {
    if (clientTook(false)) {
      lastProgress_ = now;
    } else {
      // The client does not take its answer.
      cancelCall();
      return abandon();
    }
  }
  if ((reading() && now >= readDeadline_) || (phase_ == Phase::kLinger && now >= lingerUntil_)) {
    return close();
  }
  if (phase_ == Phase::kStreaming && now >= beatAt_) {
    beatAt_ = now + core_.limits.EventStreamHeartbeat;
    queueChunk(": keep-alive\n\n");
    flush();
    if (closed()) return;
  }
  armTimer();
}

std::string Conn::head(const HTTPResponse& res, std::optional<uint64_t> length) const {
  std::string h = "HTTP/1.1 ";
  h += std::to_string(res.status);
  h += ' ';
  h += reasonPhrase(res.status);
  h += "\r\n";
  for (const HTTPHeader& f : res.headers) {
    if (base::EqualFoldASCII(f.name, "Content-Length") ||
        base::EqualFoldASCII(f.name, "Transfer-Encoding") ||
        base::EqualFoldASCII(f.name, "Connection")) {
      continue;
    }
    h += f.name;
    h += ": ";
    h += f.value;
    h += "\r\n";
  }
  if (length) {
    h += "Content-Length: ";
    h += std::to_string(*length);
    h += "\r\n";
  } else if (chunked_) {
    h += "Transfer-Encoding: chunked\r\n";
  }
  if (closeAfter_ || core_.draining()) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// The limits with every one that is not positive replaced by its default.
HTTPLimits withDefaults(HTTPLimits l) {
  const HTTPLimits d;
  for (auto [value, fallback] :
       {std::pair{&l.HeaderTimeout, d.HeaderTimeout}, std::pair{&l.BodyTimeout, d.BodyTimeout},
        std::pair{&l.IdleTimeout, d.IdleTimeout}, std::pair{&l.WriteTimeout, d.WriteTimeout},
        std::pair{&l.EventStreamHeartbeat, d.EventStreamHeartbeat}}) {
    if (*value <= base::Duration::zero()) *value = fallback;
  }
  if (l.MaxConnections == 0) l.MaxConnections = d.MaxConnections;
  return l;
}

// The largest number of connections that fit the process's file limit,
// raised toward want first where the system allows.
size_t fitConnections(size_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return want;
  rlim_t need = static_cast<rlim_t>(want) + kSpareFiles;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need) return want;
  if (rl.rlim_cur <= 2 * kSpareFiles) return std::max<size_t>(1, rl.rlim_cur / 2);
  return static_cast<size_t>(rl.rlim_cur - kSpareFiles);
}

}  // namespace

bool requireScope(const Auth* auth, std::string_view scope, const HTTPRequest& req,
                  HTTPResponse& res) {
  if (!authEnabled(auth)) return true;
  std::optional<Token> t = auth->authenticate(req.header("Authorization"));
  if (!t) {
    res.setHeader("WWW-Authenticate", "Bearer realm=\"orvinta-mcp\", charset=\"UTF-8\"");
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

  base::Expected<void> served;
  bool cutShort = false;
  {
    HTTPLimits limits = withDefaults(cfg_.HTTP);
    Core core(ep, limits, fitConnections(limits.MaxConnections));
    ORVINTA_RETURN_IF_ERROR(core.Adopt(listener.Release()));
    // The end of the context wakes the loop. The callback may run on
    // another thread at any time, so it reaches the loop only while the
    // loop exists.
    struct StopLink {
      std::mutex mu;
      Core* core = nullptr;
    };
    auto link = std::make_shared<StopLink>();
    link->core = &core;
    auto reg = ctx.OnCancel([link] {
      std::lock_guard<std::mutex> lock(link->mu);
      if (link->core != nullptr) link->core->RequestStop();
    });
    served = core.Run();
    {
      std::lock_guard<std::mutex> lock(link->mu);
      link->core = nullptr;
    }
    cutShort = core.cutShort();
    // Nothing may outlive the endpoint: calls whose client went away end
    // here, before the loop their answers are posted to goes.
    ep.calls.Cancel();
    tool_->WaitCalls();
  }
  if (cutShort) {
    return base::Unexpected(
        base::WithPrefix("shutdown HTTP server: ", base::ErrDeadlineExceeded()));
  }
  return served;
}

}  // namespace orvinta::mcpserver
