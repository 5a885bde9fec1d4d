#pragma once

// A plain HTTP server for the URL sources of the tests.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace orvinta::mcpserver::testing {

// An HTTP server on a free loopback port, serving on its own thread until
// it is destroyed; it counts every request it receives.
class testServer {
 public:
  explicit testServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    srv_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~testServer() {
    stopping = true;
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& routes() { return srv_; }

  // Binds and serves; routes are registered before.
  void start() {
    port_ = srv_.bind_to_any_port(host_);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and leave it waiting.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "http://" + h + ":" + std::to_string(port_) + std::string(path);
  }

  std::atomic<int> requests{0};
  std::atomic<bool> stopping{false};

 private:
  std::string host_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orvinta::mcpserver::testing
