#pragma once

// A real HTTP server of the package on 127.0.0.1 with a free port, served on
// a thread of its own and stopped (its context cancelled) by the fixture.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "helpers.h"
#include "mcpserver/server.h"

namespace orvinta::mcpserver::testing {

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> nanos{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()};
  SysTime now() const { return SysTime(std::chrono::nanoseconds(nanos.load())); }
  void advance(base::Duration d) { nanos += d.count(); }
  NowFunc func() {
    return [this] { return now(); };
  }
};

struct HTTPServerOptions {
  std::optional<Auth> auth;
  std::string baseURL;
  NowFunc now;
  std::string artifactDir;  // a fresh folder when empty
  base::Duration ttl = std::chrono::hours(1);
  HTTPLimits limits;
};

class HTTPServer {
 public:
  explicit HTTPServer(ToolHandler handler, HTTPServerOptions o = HTTPServerOptions()) {
    Config cfg;
    cfg.ArtifactDir = o.artifactDir.empty() ? tmp_ / "artifacts" : o.artifactDir;
    cfg.ArtifactTTL = o.ttl;
    cfg.BaseURL = o.baseURL;
    cfg.Auth = o.auth;
    cfg.Version = "0.0.1-test";
    cfg.HTTP = o.limits;
    auto s = NewServer(true, cfg, std::move(handler), objectSchema(), o.now);
    if (!s) {
      error_ = s.error().Message();
      return;
    }
    server_ = std::move(*s);
    auto l = Listener::Listen("127.0.0.1:0");
    if (!l) {
      error_ = l.error().Message();
      return;
    }
    addr_ = l->Addr();
    port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
    listener_ = std::make_unique<Listener>(std::move(*l));
    ListenGuard guard{.DevExternalBind = false,
                      .AuthEnabled = authEnabled(cfg.Auth ? &*cfg.Auth : nullptr)};
    done_ = std::async(std::launch::async, [this, guard] {
      auto r = server_->ServeHTTP(ctx_, *listener_, guard);
      return r ? std::string("ok") : r.error().Message();
    });
  }
  ~HTTPServer() { (void)Stop(); }

  // Cancels the serving context and gives ServeHTTP's result.
  std::string Stop() {
    if (!done_.valid()) return error_.empty() ? "stopped" : error_;
    ctx_.Cancel();
    return done_.get();
  }

  const std::string& error() const { return error_; }
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  Server& server() { return *server_; }
  ArtifactStore& store() { return *server_->artifacts(); }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_url_encode(false);
    c->set_read_timeout(std::chrono::seconds(20));
    return c;
  }

 private:
  TempDir tmp_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::future<std::string> done_;
  std::string error_;
  std::string addr_;
  int port_ = 0;
};

// A plain TCP connection to a server on 127.0.0.1, for what a well-behaved
// client never does.
class RawConn {
 public:
  // recvBuffer > 0 sets the socket's receive buffer before connecting, so
  // that a client that does not read stalls the server's writes early.
  explicit RawConn(int port, int recvBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (recvBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  bool send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Everything the server sends until it closes the connection or is silent
  // for the given time; closed tells which.
  std::string readAll(std::chrono::milliseconds quiet, bool& closed) {
    std::string out;
    closed = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until the text holds want or the wait runs out.
  std::string readUntil(std::string_view want, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The server has closed or reset the connection; a connection with
  // unread data counts only once it was reset.
  bool closedByPeer() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Raises the soft limit of open files to at least want (as far as the hard
// limit allows); false when it stays below.
inline bool raiseFileLimit(rlim_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return true;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= want;
}

}  // namespace orvinta::mcpserver::testing
