#pragma once

// A real HTTP server of the package on 127.0.0.1 with a free port, served on
// a thread of its own and stopped (its context cancelled) by the fixture.

#include <httplib.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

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

}  // namespace orvinta::mcpserver::testing
