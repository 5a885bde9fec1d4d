#pragma once

// Where the HTTP transport may listen, and the listening socket itself.
//
// The listen guard refuses addresses outside loopback unless bearer tokens
// are configured or the development flag says so; the serve command checks
// it before it opens the listener, and ServeHTTP checks it again with the
// address the listener really got.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvinta::mcpserver {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" at the last colon. Errors read
// "address %s: missing port in address" (also "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in
// address"). The port is not checked.
base::Expected<HostPort> splitHostPort(std::string_view address);

// True for "localhost" in any letter case and for IP literals in 127.0.0.0/8
// or ::1 (an IPv4 address in IPv6 form judged as IPv4). The empty host and
// every other name are not loopback; names are not resolved.
bool isLoopbackHost(std::string_view host);

struct ListenGuard {
  // Binding outside loopback without authentication is allowed.
  bool DevExternalBind = false;
  // Bearer tokens are configured.
  bool AuthEnabled = false;

  // No error when serving on address (host and port) is allowed: a loopback
  // host, or authentication enabled, or the development flag. Errors:
  // "listen address %q: %v" when the address does not split, else the
  // refusal of an external bind without authentication.
  base::Expected<void> CheckListen(std::string_view address) const;
};

// A TCP socket listening on one address. Move-only; closes the socket when
// destroyed unless it was handed over with Release.
class Listener {
 public:
  // Binds and listens on address ("127.0.0.1:8765", "[::1]:0", ":8765",
  // "localhost:0"). An empty host listens on every interface (IPv6 and IPv4
  // where the system allows both); a name listens on its first address that
  // binds, IPv4 first. Port 0 lets the system choose. Errors name the failed
  // step: "listen address %q: ...", "lookup %s: ...", "bind: ...".
  static base::Expected<Listener> Listen(std::string_view address);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The address the socket is bound to, as "127.0.0.1:41234" or
  // "[::1]:8765": the port the system chose when 0 was asked for.
  const std::string& Addr() const noexcept { return addr_; }
  // The socket, or -1 once released or closed.
  int Fd() const noexcept { return fd_; }
  // Gives up ownership of the socket and returns it.
  int Release() noexcept;
  void Close() noexcept;

 private:
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_ = -1;
  std::string addr_;
};

}  // namespace orvinta::mcpserver
