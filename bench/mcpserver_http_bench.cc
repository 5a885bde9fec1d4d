#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "jsonx/value.h"
#include "mcpserver/server.h"

namespace {

using namespace orvinta;
using Clock = std::chrono::steady_clock;

constexpr size_t kPartialHeaders = 500;
constexpr size_t kSlowBodies = 100;
constexpr size_t kNonReaders = 50;
constexpr size_t kHeld = kPartialHeaders + kSlowBodies + kNonReaders;
// Calls timed with and without the held connections, half initialize, half
// tools/call, and calls made before timing; the sessions they open stay
// below the server's session limit, whose eviction would be timed too.
constexpr size_t kSamples = 800;
constexpr size_t kWarmUp = 100;
constexpr std::string_view kToken = "bench-token";
constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

// The resident set in bytes (VmRSS), or 0.
int64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  long long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * 1024;
}

int connectTo(int port, int recvBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (recvBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string post(std::string_view body, std::string_view session) {
  std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                  std::string(kToken) +
                  "\r\nAccept: application/json\r\nContent-Type: application/json\r\n";
  if (!session.empty()) r += "Mcp-Session-Id: " + std::string(session) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// One keep-alive client that sends a request and reads its whole answer
// (headers and a Content-Length body).
class Client {
 public:
  explicit Client(int port) : fd_(connectTo(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The answer's head and body; empty on failure.
  bool roundTrip(const std::string& request, std::string& head, std::string& body) {
    if (!sendAll(fd_, request)) return false;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return false;
    size_t length = std::stoul(head.substr(at + 16));
    while (buf_.size() < length) {
      if (!fill()) return false;
    }
    body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
  }

 private:
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// Times n calls, alternately initialize and tools/call, in microseconds;
// empty when one fails or answers wrongly.
std::vector<double> timeCalls(Client& c, size_t n) {
  std::vector<double> us;
  std::string head, body, session;
  for (size_t i = 0; i < n; ++i) {
    bool init = i % 2 == 0;
    std::string request =
        init
            ? post(kInit, "")
            : post(
                  R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                      R"(,"method":"tools/call","params":{"name":"generate_report","arguments":{"x":1}}})",
                  session);
    auto t0 = Clock::now();
    if (!c.roundTrip(request, head, body)) return {};
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (head.rfind("HTTP/1.1 200 ", 0) != 0) return {};
    if (init) {
      size_t at = head.find("Mcp-Session-Id: ");
      if (at == std::string::npos) return {};
      session = head.substr(at + 16, 32);
    } else if (body.find(R"("text":"{\"x\":1}")") == std::string::npos) {
      return {};
    }
  }
  return us;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// The stalled and hostile connections of the transport's stall test, held
// open against a server with bearer tokens and the default deadlines.
struct HeldConnections {
  std::vector<int> fds;
  std::vector<int> bodies;
  std::atomic<bool> stop{false};
  std::thread trickle;

  bool open(int port, const std::string& runID) {
    for (size_t i = 0; i < kPartialHeaders; ++i) {
      int fd = connectTo(port);
      if (fd < 0 || !sendAll(fd, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return false;
      fds.push_back(fd);
    }
    for (size_t i = 0; i < kSlowBodies; ++i) {
      int fd = connectTo(port);
      std::string request = post(std::string(1000, ' '), "");
      if (fd < 0 || !sendAll(fd, request.substr(0, request.size() - 1000))) return false;
      fds.push_back(fd);
      bodies.push_back(fd);
    }
    for (size_t i = 0; i < kNonReaders; ++i) {
      int fd = connectTo(port, 4096);
      if (fd < 0 || !sendAll(fd, "GET /artifacts/" + runID +
                                     "/report.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Authorization: Bearer " +
                                     std::string(kToken) + "\r\n\r\n")) {
        return false;
      }
      fds.push_back(fd);
    }
    trickle = std::thread([this] {
      while (!stop.load()) {
        for (int fd : bodies) ::send(fd, " ", 1, MSG_NOSIGNAL);
        for (int i = 0; i < 50 && !stop.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
    return true;
  }

  // How many the server has closed so far.
  size_t closed() const {
    size_t n = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) ++n;
    }
    return n;
  }

  ~HeldConnections() {
    stop = true;
    if (trickle.joinable()) trickle.join();
    for (int fd : fds) ::close(fd);
  }
};

// The authenticated client's latency with no other connection and beside
// 650 held ones (500 with partial headers, 100 sending their body a byte a
// second, 50 that never read their answer), in one run; and the memory the
// server holds per held connection. Goal: p99 beside them at most 5 times
// p99 without them; under 64 KiB per held connection.
void BM_Mcpserver_StalledConnections(benchmark::State& state) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 4 * kHeld) {
    rl.rlim_cur =
        rl.rlim_max == RLIM_INFINITY ? 4 * kHeld : std::min<rlim_t>(4 * kHeld, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  char tmpl[] = "/tmp/orvinta-bench-http-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  std::string dir = tmpl;
  mcpserver::Config cfg;
  cfg.ArtifactDir = dir + "/artifacts";
  cfg.Version = "bench";
  mcpserver::Auth auth;
  auth.add(kToken);
  cfg.Auth = auth;
  mcpserver::ToolHandler echo = [](const mcpserver::RequestContext&, std::string_view args) {
    mcpserver::ToolResult r;
    r.text.emplace_back(args);
    return r;
  };
  jsonx::ValueBuilder schema;
  schema.BeginObject();
  schema.Key("type");
  schema.String("object");
  schema.EndObject();
  auto server = mcpserver::NewServer(true, cfg, echo, std::move(schema).Finish());
  auto listener = mcpserver::Listener::Listen("127.0.0.1:0");
  if (!server || !listener) {
    state.SkipWithError("the server does not start");
    return;
  }
  int port = std::stoi(listener->Addr().substr(listener->Addr().rfind(':') + 1));
  auto run = (*server)->artifacts()->newRun();
  if (!run) {
    state.SkipWithError("no run folder");
    return;
  }
  std::ofstream(run->dir + "/report.html") << std::string(8 << 20, 'p');
  base::Context ctx = base::Context::Background().WithCancel();
  mcpserver::ListenGuard guard{.DevExternalBind = false, .AuthEnabled = true};
  auto served = std::async(std::launch::async, [&] {
    return static_cast<bool>((*server)->ServeHTTP(ctx, *listener, guard));
  });

  std::vector<double> idle, loaded;
  int64_t perHeld = 0;
  size_t cut = 0;
  for (auto _ : state) {
    Client warm(port);
    if (!warm.ok() || timeCalls(warm, kWarmUp).empty()) {
      state.SkipWithError("the calls are not answered");
      break;
    }
    auto t0 = Clock::now();
    Client client(port);
    idle = timeCalls(client, kSamples);
    int64_t before = residentBytes();
    auto held = std::make_unique<HeldConnections>();
    if (!held->open(port, run->id)) {
      state.SkipWithError("the held connections cannot be opened");
      break;
    }
    // Let the server take in the headers and stall on the answers nobody
    // reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Client beside(port);
    loaded = timeCalls(beside, kSamples);
    perHeld = (residentBytes() - before) / static_cast<int64_t>(kHeld);
    cut = held->closed();
    held.reset();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (idle.empty() || loaded.empty()) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  ctx.Cancel();
  served.wait();
  std::filesystem::remove_all(dir);
  if (idle.empty() || loaded.empty()) return;
  state.SetItemsProcessed(static_cast<int64_t>(idle.size() + loaded.size()));
  double p99Idle = percentile(idle, 0.99);
  double p99Held = percentile(loaded, 0.99);
  state.counters["p50_idle_us"] = percentile(idle, 0.5);
  state.counters["p99_idle_us"] = p99Idle;
  state.counters["p50_held_us"] = percentile(loaded, 0.5);
  state.counters["p99_held_us"] = p99Held;
  state.counters["p99_ratio"] = p99Held / p99Idle;
  state.counters["bytes_per_held_conn"] = static_cast<double>(std::max<int64_t>(perHeld, 0));
  state.counters["held_cut_early"] = static_cast<double>(cut);
}
BENCHMARK(BM_Mcpserver_StalledConnections)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
