#include "mcpserver/listen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace orvinta::mcpserver {
namespace {

TEST(IsLoopbackHost, Hosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"", false},
      {"0.0.0.0", false},
      {"::", false},
      {"128.0.0.1", false},
      {"192.168.1.5", false},
      {"localhost.", false},
      {"localhost.example", false},
      {"127.0.0.01", false},
      {"::2", false},
      {"example.com", false},
      {"[::1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(SplitHostPort, FormsAndErrors) {
  struct Case {
    const char* address;
    const char* host;  // or the error
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", "8765"},
      {"[::1]:8765", "::1", "8765"},
      {":8765", "", "8765"},
      {"localhost:", "localhost", ""},
      {"8765", "address 8765: missing port in address", nullptr},
      {"::1:8765", "address ::1:8765: too many colons in address", nullptr},
      {"[::1]", "address [::1]: missing port in address", nullptr},
      {"[::1]x:1", "address [::1]x:1: missing port in address", nullptr},
      {"[::1]:1:2", "address [::1]:1:2: too many colons in address", nullptr},
      {"[::1:80", "address [::1:80: missing ']' in address", nullptr},
      {"a]:80", "address a]:80: unexpected ']' in address", nullptr},
      {"[a]b[:80", "address [a]b[:80: missing port in address", nullptr},
  };
  for (const Case& c : cases) {
    auto hp = splitHostPort(c.address);
    if (c.port == nullptr) {
      ASSERT_FALSE(hp) << c.address;
      EXPECT_EQ(hp.error().Message(), c.host);
    } else {
      ASSERT_TRUE(hp) << c.address << ": " << hp.error().Message();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

TEST(CheckListen, LoopbackOrTokensOrTheDevelopmentFlag) {
  const std::string refusal =
      ": the HTTP transport requires authentication for external bind (#178); configure "
      "--auth-token/--auth-tokens-file/MCP_AUTH_TOKEN or pass the explicit development flag "
      "for a trusted network";
  for (const char* ok : {"127.0.0.1:8765", "localhost:8765", "[::1]:8765", "LOCALHOST:1"}) {
    EXPECT_TRUE(ListenGuard{}.CheckListen(ok)) << ok;
  }
  for (const char* outside : {":8765", "0.0.0.0:8765", "192.168.1.5:8765", "[::]:8765"}) {
    auto refused = ListenGuard{}.CheckListen(outside);
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error().Message(),
              "refusing to bind \"" + std::string(outside) + "\"" + refusal);
    EXPECT_TRUE((ListenGuard{.DevExternalBind = false, .AuthEnabled = true}.CheckListen(outside)));
    EXPECT_TRUE((ListenGuard{.DevExternalBind = true, .AuthEnabled = false}.CheckListen(outside)));
  }
  auto noPort = ListenGuard{.DevExternalBind = true, .AuthEnabled = true}.CheckListen("8765");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().Message(),
            "listen address \"8765\": address 8765: missing port in address");
}

TEST(Listener, PortZeroGetsARealPort) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_GE(l->Fd(), 0);
  EXPECT_EQ(l->Addr().rfind("127.0.0.1:", 0), 0u) << l->Addr();
  EXPECT_NE(l->Addr(), "127.0.0.1:0");

  // The same port cannot be taken twice.
  auto again = Listener::Listen(l->Addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "bind: address already in use");

  auto local = Listener::Listen("localhost:0");
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(local->Addr().rfind("127.0.0.1:", 0), 0u) << local->Addr();

  auto bad = Listener::Listen("127.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "listen address \"127.0.0.1\": address 127.0.0.1: missing port in address");

  int fd = l->Release();
  EXPECT_EQ(l->Fd(), -1);
  ::close(fd);
}

}  // namespace
}  // namespace orvinta::mcpserver
