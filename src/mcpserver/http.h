#pragma once

// Pieces of the Streamable HTTP transport that stand on their own: the scope
// check in front of a route, the checks of "Origin" and "Host" against DNS
// rebinding and cross-site requests, and the limits of the HTTP server.
// ServeHTTP itself is a member of Server (server.h).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mcpserver/auth.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orvinta::mcpserver {

// The largest request body; a longer one is answered with 413.
inline constexpr size_t kMaxRequestBodyBytes = 4 << 20;
// The request line and headers must arrive within this time.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// After a signal, requests in progress get this long to finish; then the
// calls still running are cancelled and the connections closed.
inline constexpr std::chrono::seconds kShutdownGrace{5};
// Client conversations kept at once; beyond it the least recently used one
// without a running call is ended.
inline constexpr size_t kMaxSessions = 1024;
// A tool call answered as an event stream sends a comment this often, so
// that a client that went away is noticed and its call cancelled.
inline constexpr std::chrono::seconds kEventStreamHeartbeat{10};

// The scope check in front of a route. With authentication on: 401 with the
// bearer challenge for a request without a configured token, 403 for a token
// without the scope; true (the request goes on) otherwise and always when
// authentication is off.
bool requireScope(const Auth* auth, std::string_view scope, const httplib::Request& req,
                  httplib::Response& res);

// Scheme, host and port of a URL or an origin, lower-cased, the port filled
// in from the scheme when absent.
struct WebOrigin {
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;
};
// Nothing for a text that is not scheme://host[:port][/...].
std::optional<WebOrigin> parseWebOrigin(std::string_view url);

// An "Origin" header is allowed when it names a loopback host (http or
// https) or is the origin of the base URL. "null" and malformed values are
// not allowed.
bool originAllowed(std::string_view origin, const WebOrigin& base);
// A "Host" header (host and optional port) is allowed when its host is a
// loopback host or the base URL's host.
bool hostAllowed(std::string_view host, const WebOrigin& base);

// What an "Accept" header allows of the two answers to a POST: absent, or
// holding */*, allows both.
struct Accepts {
  bool json = false;
  bool eventStream = false;
};
Accepts parseAccept(std::string_view header, bool present);

}  // namespace orvinta::mcpserver
