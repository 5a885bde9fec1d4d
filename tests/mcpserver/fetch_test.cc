#include "mcpserver/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "mcpserver/errors.h"
#include "url_server.h"

namespace orvinta::mcpserver {
namespace {

using testing::testServer;

using namespace std::chrono_literals;

// Sleeps up to d in short steps, ending early once the server stops.
void sleepUnlessStopping(const testServer& s, std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!s.stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
}

// A loopback port on which nothing listens: bound once, then closed.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Routes used by the download tests.
void addRoutes(testServer& s) {
  httplib::Server& r = s.routes();
  r.Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/csv");
  });
  r.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    size_t n = std::stoul(req.matches[1]);
    res.set_chunked_content_provider("text/csv", [n](size_t offset, httplib::DataSink& sink) {
      static const std::string kBlock(1000, 'y');
      if (offset >= n) {
        sink.done();
        return true;
      }
      return sink.write(kBlock.data(), std::min(kBlock.size(), n - offset));
    });
  });
  r.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("end", "text/plain");
      return;
    }
    res.set_content("moved", "text/plain");
    res.set_redirect("/r/" + std::to_string(n - 1), 302);
  });
  r.Get("/status/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  r.Get("/status/301", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_content("no location", "text/plain");
  });
  r.Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(100000, 'n'), "text/plain");
  });
  r.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  r.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("User-Agent"), "text/plain");
  });
  r.Get(R"(/slow-headers)", [&s](const httplib::Request&, httplib::Response& res) {
    sleepUnlessStopping(s, 3000ms);
    res.set_content("late", "text/plain");
  });
  r.Get(R"(/drip)", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/csv", [&s](size_t, httplib::DataSink& sink) {
      sleepUnlessStopping(s, 50ms);
      if (s.stopping) return false;
      return sink.write("z", 1);
    });
  });
  r.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("path " + req.path, "text/plain");
  });
}

fetchLimits smallLimits() {
  return fetchLimits{.MaxBytes = 1000, .Timeout = 5s, .MaxRedirects = 5};
}

struct fetchFailure {
  Code code;
  std::string message;
};

// The tool error of a fetch that must fail.
fetchFailure failureOf(const base::Expected<fetchedSource>& got) {
  if (got.has_value()) return {Code::kInternal, "unexpected success: " + got->Body.substr(0, 40)};
  const Error* e = AsToolError(got.error());
  if (e == nullptr) return {Code::kInternal, "not a tool error: " + got.error().Message()};
  return {e->Code, e->Message};
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addRoutes(server_);
    server_.start();
  }
  base::Expected<fetchedSource> fetch(std::string_view url, fetchLimits lim = smallLimits()) {
    return fetchSource(base::Context::Background(), plain_, url, lim);
  }

  testServer server_;
  fetchClient plain_ = newFetchClient(false, 5);
};

TEST_F(FetchTest, URLsAreCheckedBeforeAnyConnection) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(server_.port());
  struct refusal {
    std::string url;
    std::string message;
  };
  const refusal cases[] = {
      {"ftp://" + hostPort + "/data.csv", "source.url scheme must be http or https, got \"ftp\""},
      {"file:///etc/passwd", "source.url is not a valid URL: No host part in the URL"},
      {"http:///data.csv", "source.url is not a valid URL: No host part in the URL"},
      {"http:/" + hostPort + "/data.csv", "source.url is not a valid URL: No host part in the URL"},
      {"http://", "source.url is not a valid URL: No host part in the URL"},
      {"data.csv", "source.url is not a valid URL: Bad scheme"},
      {"http://" + hostPort + "/a b", "source.url is not a valid URL: Bad path"},
      {"http://127.0.0.1:99999/",
       "source.url is not a valid URL: Port number was not a decimal "
       "number between 0 and 65535"},
      {"http://@" + hostPort + "/", "source.url must not carry credentials (user:pass@host)"},
      {"http://user:pass@" + hostPort + "/",
       "source.url must not carry credentials (user:pass@host)"},
      {"http://user@" + hostPort + "/", "source.url must not carry credentials (user:pass@host)"},
      {"http://" + hostPort + "\\@evil/", "source.url must not carry credentials (user:pass@host)"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.url);
    fetchFailure f = failureOf(fetch(c.url));
    EXPECT_EQ(f.code, Code::kInvalidParams);
    EXPECT_EQ(f.message, c.message);
  }
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(FetchTest, DownloadsWithItsUserAgentAndNamesTheInput) {
  struct download {
    std::string path;
    std::string body;
    std::string name;
  };
  const download cases[] = {
      {"/dir/data.csv", "path /dir/data.csv", "data.csv"},
      {"/dir/", "path /dir/", ""},
      {"", "path /", ""},
      {"/a%20b.csv?x=1&y=2#part", "path /a b.csv", "a b.csv"},
      {"/agent", "Orvinta-MCP", "agent"},
  };
  for (const download& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fetch(server_.url(c.path));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Body, c.body);
    EXPECT_EQ(got->Name, c.name);
  }
  // The scheme in capitals is the same scheme.
  auto upper = fetch("HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/x.json");
  ASSERT_TRUE(upper.has_value()) << upper.error().Message();
  EXPECT_EQ(upper->Name, "x.json");
}

TEST_F(FetchTest, SizeLimitCountsTheBytesDelivered) {
  struct sized {
    std::string path;
    bool ok;
  };
  const sized cases[] = {
      {"/size/1000", true},     {"/size/1001", false},       {"/chunked/1000", true},
      {"/chunked/1001", false}, {"/chunked/1000000", false}, {"/size/0", true},
  };
  for (const sized& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fetch(server_.url(c.path));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Body.size(), std::stoul(c.path.substr(c.path.rfind('/') + 1)));
      continue;
    }
    fetchFailure f = failureOf(got);
    EXPECT_EQ(f.code, Code::kSourceTooLarge);
    EXPECT_EQ(f.message, "source exceeds the server limit of 1000 bytes");
  }
}

TEST_F(FetchTest, StatusOtherThan200Fails) {
  const std::pair<std::string, int> cases[] = {
      {"/status/204", 204},
      {"/status/301", 301},
      {"/status/404", 404},
  };
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    fetchFailure f = failureOf(fetch(server_.url(path)));
    EXPECT_EQ(f.code, Code::kSourceFetchFailed);
    EXPECT_EQ(f.message, "fetch " + server_.url(path) + ": HTTP " + std::to_string(status));
  }
}

TEST_F(FetchTest, FollowsFiveRedirectsAndRefusesTheSixth) {
  auto five = fetch(server_.url("/r/5"));
  ASSERT_TRUE(five.has_value()) << five.error().Message();
  EXPECT_EQ(five->Body, "end");
  EXPECT_EQ(five->Name, "5");

  fetchFailure six = failureOf(fetch(server_.url("/r/6")));
  EXPECT_EQ(six.code, Code::kSourceFetchFailed);
  EXPECT_TRUE(six.message.starts_with("fetch " + server_.url("/r/6") + ": ")) << six.message;
  EXPECT_TRUE(six.message.ends_with("too many redirects (limit 5)")) << six.message;

  // A limit below 1 is the default limit.
  fetchClient zero = newFetchClient(false, 0);
  EXPECT_EQ(zero.MaxRedirects(), 5);
  EXPECT_TRUE(fetchSource(base::Context::Background(), zero, server_.url("/r/5"), smallLimits()));

  const std::string toFTP =
      "/redirect?to=" + httplib::detail::encode_query_param("ftp://127.0.0.1/x.csv?k=s3cret");
  fetchFailure ftp = failureOf(fetch(server_.url(toFTP)));
  EXPECT_EQ(ftp.code, Code::kSourceFetchFailed);
  EXPECT_EQ(ftp.message, "fetch " + server_.url("/redirect?to=%5Bredacted%5D") +
                             ": redirect to ftp://127.0.0.1/x.csv: scheme not followed (http and "
                             "https only)");
}

TEST_F(FetchTest, MessagesHideQueryValuesAndUserInformation) {
  fetchFailure status = failureOf(fetch(server_.url("/status/404?token=s3cret&a=1&a=2#frag")));
  EXPECT_EQ(status.code, Code::kSourceFetchFailed);
  EXPECT_EQ(
      status.message,
      "fetch " + server_.url("/status/404?a=%5Bredacted%5D&token=%5Bredacted%5D") + ": HTTP 404");

  // The hop that failed is named without its query.
  const std::string hop =
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/next.csv?key=s3cret";
  fetchFailure refused =
      failureOf(fetch(server_.url("/redirect?to=" + httplib::detail::encode_query_param(hop))));
  EXPECT_EQ(refused.code, Code::kSourceFetchFailed);
  EXPECT_EQ(refused.message.find("s3cret"), std::string::npos) << refused.message;
  EXPECT_NE(refused.message.find("redirect to " + hop.substr(0, hop.find('?')) + ": "),
            std::string::npos)
      << refused.message;
}

TEST_F(FetchTest, OneTimeLimitCoversHeadersAndBody) {
  fetchLimits quick = smallLimits();
  quick.Timeout = 300ms;
  quick.MaxBytes = 1 << 20;
  struct slow {
    std::string path;
    std::string prefix;
  };
  const slow cases[] = {
      {"/slow-headers", "fetch " + server_.url("/slow-headers") + ": "},
      {"/drip", "read body: "},
  };
  for (const slow& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    fetchFailure f = failureOf(fetch(server_.url(c.path), quick));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(f.code, Code::kSourceFetchFailed);
    EXPECT_TRUE(f.message.starts_with(c.prefix)) << f.message;
    EXPECT_NE(f.message.find("timed out"), std::string::npos) << f.message;
    EXPECT_LT(took, 2s);
  }

  // The call's own deadline bounds the fetch too, and is no cancellation.
  base::Context call = base::Context::Background().WithTimeout(200ms);
  fetchFailure f = failureOf(fetchSource(call, plain_, server_.url("/drip"), smallLimits()));
  EXPECT_EQ(f.code, Code::kSourceFetchFailed);
}

TEST_F(FetchTest, CancellationEndsTheDownloadAtOnce) {
  for (std::string path : {"/drip", "/slow-headers"}) {
    SCOPED_TRACE(path);
    base::Context call = base::Context::Background().WithCancel();
    std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cancelledAt = std::chrono::steady_clock::now();
      call.Cancel();
    });
    auto got = fetchSource(call, plain_, server_.url(path), fetchLimits{.Timeout = 30s});
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(got.has_value());
    const Error* e = AsToolError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, Code::kCancelled);
    EXPECT_EQ(e->Text(), "cancelled: fetch cancelled: context canceled");
    EXPECT_TRUE(got.error().Is(base::ErrCanceled()));
    EXPECT_LT(returned - cancelledAt.load(), 1s);
  }
}

TEST_F(FetchTest, OneClientServesConcurrentDownloads) {
  constexpr int kCalls = 8;
  std::vector<std::thread> calls;
  std::vector<std::string> bodies(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      auto got = fetch(server_.url("/r/2?call=" + std::to_string(i)));
      bodies[i] = got ? got->Body : got.error().Message();
    });
  }
  for (std::thread& t : calls) t.join();
  for (const std::string& body : bodies) EXPECT_EQ(body, "end");
}

// ---- The address guard ----

TEST(BlockNonPublic, JudgesEveryAddressForm) {
  const std::pair<std::string_view, bool> cases[] = {
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"169.254.169.254", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd00::1", true},
      {"ff02::1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::10.0.0.1", true},
      {"::8.8.8.8", false},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::a00:1", true},
      {"64:ff9b:1:a00:1::", true},
      {"64:ff9b:1::808:808", false},
      {"2002:a00:1::", true},
      {"2002:7f00:1::1", true},
      {"2002:808:808::1", false},
      // Translated, ::ffff:0:0:0/96.
      {"::ffff:0:127.0.0.1", true},
      {"::ffff:0:7f00:1", true},
      {"::ffff:0:a00:1", true},
      {"::ffff:0:8.8.8.8", false},
      // Teredo, 2001::/32: the server's address, then the client's
      // inverted (127.0.0.1 is 80ff:fffe, 10.0.0.1 f5ff:fffe, 8.8.8.8
      // f7f7:f7f7).
      {"2001:0:808:808::80ff:fffe", true},
      {"2001:0:808:808:8000:1234:f5ff:fffe", true},
      {"2001:0:a00:1::f7f7:f7f7", true},
      {"2001:0:7f00:1::f7f7:f7f7", true},
      {"2001:0:808:808::f7f7:f7f7", false},
      {"2001:1::1", false},
      {"2001:4860:4860::8888", false},
      {"2606:4700::1111", false},
  };
  for (const auto& [ip, blocked] : cases) {
    SCOPED_TRACE(ip);
    std::string address = std::string(ip).find(':') != std::string::npos
                              ? "[" + std::string(ip) + "]:443"
                              : std::string(ip) + ":443";
    auto got = blockNonPublic("tcp", address);
    EXPECT_EQ(!got.has_value(), blocked);
    if (!got.has_value()) {
      EXPECT_TRUE(got.error().Is(errBlockedAddress()));
      EXPECT_EQ(got.error().Message(), "blocked non-public address: " + std::string(ip));
    }
  }
}

TEST(BlockNonPublic, RefusesWhatIsNotANumericAddress) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"10.0.0.1", "fetch dial address \"10.0.0.1\": missing port in address"},
      {"localhost:80", "fetch dial address \"localhost:80\" is not an IP"},
      {"[fe80::1%eth0]:80", "fetch dial address \"[fe80::1%eth0]:80\" is not an IP"},
      {"::1:80", "fetch dial address \"::1:80\": too many colons in address"},
  };
  for (const auto& [address, message] : cases) {
    auto got = blockNonPublic("tcp", address);
    ASSERT_FALSE(got.has_value()) << address;
    EXPECT_EQ(got.error().Message(), message);
    EXPECT_FALSE(got.error().Is(errBlockedAddress()));
  }
}

// Sets the proxy variables for the life of the object, pointing them at a
// server that must never be asked.
class proxyEnvironment {
 public:
  explicit proxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) setenv(name, proxy.c_str(), 1);
  }
  ~proxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY"};
};

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addRoutes(v4_);
    v4_.start();
    addRoutes(v6_);
    v6_.start();
    proxy_.routes().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("proxied " + req.path, "text/plain");
    });
    proxy_.start();
    env_ = std::make_unique<proxyEnvironment>(proxy_.url(""));
  }
  void TearDown() override { env_.reset(); }

  // Every spelling of a loopback host that reaches one of the servers.
  std::vector<std::string> loopbackURLs() const {
    const std::string p4 = std::to_string(v4_.port());
    return {
        "http://127.0.0.1:" + p4 + "/data.csv",
        "http://127.1:" + p4 + "/data.csv",
        "http://2130706433:" + p4 + "/data.csv",
        "http://0x7f.0.0.1:" + p4 + "/data.csv",
        "http://localhost:" + p4 + "/data.csv",
        "http://[::ffff:127.0.0.1]:" + p4 + "/data.csv",
        v6_.url("/data.csv"),
    };
  }

  testServer v4_;
  testServer v6_{"::1"};
  testServer proxy_;
  std::unique_ptr<proxyEnvironment> env_;
};

TEST_F(GuardTest, GuardedClientRefusesLoopbackInEveryForm) {
  fetchClient guarded = newFetchClient(true, 5);
  EXPECT_TRUE(guarded.Guarded());
  for (const std::string& url : loopbackURLs()) {
    SCOPED_TRACE(url);
    auto got = fetchSource(base::Context::Background(), guarded, url, smallLimits());
    fetchFailure f = failureOf(got);
    EXPECT_EQ(f.code, Code::kForbidden);
    EXPECT_EQ(f.message,
              "fetch " + redactURL(url) + ": the HTTP server may only fetch public addresses");
  }
  EXPECT_EQ(v4_.requests + v6_.requests + proxy_.requests, 0);
}

// Loopback inside every IPv6 form that carries an IPv4 address is refused
// before any connection is attempted, although the system could reach
// none of them but the mapped one.
TEST_F(GuardTest, GuardedClientRefusesLoopbackInsideIPv6) {
  fetchClient guarded = newFetchClient(true, 5);
  const std::string p4 = std::to_string(v4_.port());
  for (std::string_view host :
       {"::ffff:0:127.0.0.1", "::127.0.0.1", "64:ff9b::127.0.0.1", "64:ff9b:1::7f00:1",
        "2002:7f00:1::1", "2001:0:808:808::80ff:fffe"}) {
    const std::string url = "http://[" + std::string(host) + "]:" + p4 + "/data.csv";
    SCOPED_TRACE(url);
    fetchFailure f =
        failureOf(fetchSource(base::Context::Background(), guarded, url, smallLimits()));
    EXPECT_EQ(f.code, Code::kForbidden);
    EXPECT_EQ(f.message,
              "fetch " + redactURL(url) + ": the HTTP server may only fetch public addresses");
  }
  EXPECT_EQ(v4_.requests + v6_.requests + proxy_.requests, 0);
}

TEST_F(GuardTest, UnguardedClientFetchesLoopbackDirectly) {
  fetchClient plain = newFetchClient(false, 5);
  EXPECT_FALSE(plain.Guarded());
  for (const std::string& url : loopbackURLs()) {
    SCOPED_TRACE(url);
    auto got = fetchSource(base::Context::Background(), plain, url, smallLimits());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Body, "path /data.csv");
  }
  EXPECT_EQ(proxy_.requests, 0);

  // Hosts elsewhere go through the environment's proxy.
  auto far =
      fetchSource(base::Context::Background(), plain, "http://data.invalid/far.csv", smallLimits());
  ASSERT_TRUE(far.has_value()) << far.error().Message();
  EXPECT_EQ(far->Body, "proxied http://data.invalid/far.csv");
  EXPECT_EQ(proxy_.requests, 1);
}

TEST_F(GuardTest, EveryHopIsCheckedAndNoProxyIsUsed) {
  // A guard that lets the first server pass as if it were public.
  const std::string allowed = "127.0.0.1:" + std::to_string(v4_.port());
  fetchClient guarded(
      [allowed](std::string_view network, std::string_view address) -> base::Expected<void> {
        if (address == allowed) return {};
        return blockNonPublic(network, address);
      },
      5);

  // Direct, although the proxy variables name another (refused) address.
  auto direct = fetchSource(base::Context::Background(), guarded, v4_.url("/d.csv"), smallLimits());
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_EQ(direct->Body, "path /d.csv");

  for (const std::string& target :
       {v6_.url("/secret"),
        std::string("http://localhost:") + std::to_string(v6_.port()) + "/secret"}) {
    SCOPED_TRACE(target);
    const std::string url = v4_.url("/redirect?to=" + httplib::detail::encode_query_param(target));
    fetchFailure f =
        failureOf(fetchSource(base::Context::Background(), guarded, url, smallLimits()));
    EXPECT_EQ(f.code, Code::kForbidden);
    EXPECT_EQ(f.message,
              "fetch " + redactURL(url) + ": the HTTP server may only fetch public addresses");
  }
  EXPECT_EQ(v6_.requests, 0);
  EXPECT_EQ(proxy_.requests, 0);
}

// ---- Showing URLs ----

TEST(RedactURL, ReplacesEveryQueryValue) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h.example/p/data.csv?token=abc&b=1&b=2",
       "https://h.example/p/data.csv?b=%5Bredacted%5D&token=%5Bredacted%5D"},
      {"https://h.example/p?flag", "https://h.example/p?flag=%5Bredacted%5D"},
      {"https://h.example/p?a+b=1&c%3Dd=2&&",
       "https://h.example/p?a+b=%5Bredacted%5D&c%3Dd=%5Bredacted%5D"},
      {"https://h.example/p?bad=%zz&ok=1", "https://h.example/p?ok=%5Bredacted%5D"},
      {"https://h.example/p#section", "https://h.example/p"},
      {"https://user:pw@h.example:8443/p?q=1#f", "https://h.example:8443/p?q=%5Bredacted%5D"},
      {"https://h.example/p", "https://h.example/p"},
      {"not a url", "[unparsable-url]"},
      {"http://", "[unparsable-url]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactURL(in), want) << in;
}

TEST(ScrubURLs, CutsURLsInTextDownToSchemeHostAndPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Get \"https://u:p@h.example/a.csv?k=v#f\": EOF", "Get \"https://h.example/a.csv\": EOF"},
      {"see http://h.example/x?y=1.", "see http://h.example/x."},
      {"(http://h.example/a?b=c), then", "(http://h.example/a), then"},
      {"two: http://a.example/?s=1; http://b.example/p?t=2!",
       "two: http://a.example/; http://b.example/p!"},
      {"broken http://[::1/x and http://:80/", "broken [unparsable-url] and [unparsable-url]"},
      {"no URL here", "no URL here"},
      {"HTTP://h.example/?q=1 stays", "HTTP://h.example/?q=1 stays"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(scrubURLs(in), want) << in;
  EXPECT_TRUE(urlPattern().Match("x https://h.example/a y"));
}

}  // namespace
}  // namespace orvinta::mcpserver
