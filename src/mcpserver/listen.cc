#include "mcpserver/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace orvinta::mcpserver {

namespace {

// Connections the kernel queues before they are accepted.
constexpr int kListenBacklog = 511;

std::unexpected<base::Error> addrError(std::string_view address, std::string_view why) {
  return base::Unexpected("address " + std::string(address) + ": " + std::string(why));
}

// host:port of a bound socket, an IPv6 host in brackets.
std::string formatAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  std::string out;
  uint16_t port;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    out.append("[").append(buf).append("]");
    port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    out.append(buf);
    port = ntohs(a->sin_port);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

// A listening socket on one resolved address, or the errno of the step
// that failed with its name.
struct Attempt {
  int fd = -1;
  std::string step;
  int err = 0;
};

Attempt listenOn(const sockaddr* addr, socklen_t len, int family) {
  Attempt a;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, "socket", errno};
  int yes = 1;
  // Only SO_REUSEADDR: a second server on the same port must fail, not
  // share the port with the first.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (family == AF_INET6) {
    int no = 0;  // an IPv6 wildcard also takes IPv4 connections
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  if (::bind(fd, addr, len) != 0) {
    a = {-1, "bind", errno};
  } else if (::listen(fd, kListenBacklog) != 0) {
    a = {-1, "listen", errno};
  } else {
    return {fd, "", 0};
  }
  ::close(fd);
  return a;
}

}  // namespace

base::Expected<HostPort> splitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrError(hp, kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, kMissingPort);
    if (end + 1 != i) {
      return addrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrError(hp, kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) {
    return addrError(hp, "unexpected '[' in address");
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    return addrError(hp, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

bool isLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  if (base::EqualFoldASCII(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

base::Expected<void> ListenGuard::CheckListen(std::string_view address) const {
  auto hp = splitHostPort(address);
  if (!hp) {
    return base::Unexpected("listen address " + base::Quote(address) + ": " + hp.error().Message());
  }
  if (isLoopbackHost(hp->host) || AuthEnabled || DevExternalBind) return {};
  return base::Unexpected(
      "refusing to bind " + base::Quote(address) +
      ": the HTTP transport requires authentication for external bind (#178); configure "
      "--auth-token/--auth-tokens-file/MCP_AUTH_TOKEN or pass the explicit development flag "
      "for a trusted network");
}

base::Expected<Listener> Listener::Listen(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) {
    return base::Unexpected("listen address " + base::Quote(address) + ": " + hp.error().Message());
  }
  std::string port = hp->port.empty() ? "0" : hp->port;

  Attempt last{-1, "bind", EADDRNOTAVAIL};
  auto finish = [](int fd) -> base::Expected<Listener> {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      int err = errno;
      ::close(fd);
      return base::Unexpected(base::PathError("getsockname", "", err));
    }
    return Listener(fd, formatAddr(ss));
  };

  if (hp->host.empty()) {
    // Every interface: the IPv6 wildcard takes both families; without IPv6
    // the IPv4 wildcard.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    for (int family : {AF_INET6, AF_INET}) {
      hints.ai_family = family;
      addrinfo* res = nullptr;
      if (::getaddrinfo(nullptr, port.c_str(), &hints, &res) != 0) continue;
      Attempt a = listenOn(res->ai_addr, res->ai_addrlen, res->ai_family);
      ::freeaddrinfo(res);
      if (a.fd >= 0) return finish(a.fd);
      last = a;
    }
    return base::Unexpected(base::PathError(last.step, "", last.err));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    if (rc == EAI_SYSTEM) return base::Unexpected(base::PathError("lookup", hp->host, errno));
    return base::Unexpected("lookup " + hp->host + ": " + ::gai_strerror(rc));
  }
  // IPv4 addresses first, each family in the resolver's order.
  std::vector<const addrinfo*> candidates;
  for (bool v4 : {true, false}) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if ((ai->ai_family == AF_INET) == v4) candidates.push_back(ai);
    }
  }
  for (const addrinfo* ai : candidates) {
    Attempt a = listenOn(ai->ai_addr, ai->ai_addrlen, ai->ai_family);
    if (a.fd >= 0) {
      ::freeaddrinfo(res);
      return finish(a.fd);
    }
    last = a;
  }
  ::freeaddrinfo(res);
  return base::Unexpected(base::PathError(last.step, "", last.err));
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

int Listener::Release() noexcept { return std::exchange(fd_, -1); }

void Listener::Close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace orvinta::mcpserver
