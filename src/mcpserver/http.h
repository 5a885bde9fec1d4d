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

#include "base/duration.h"
#include "mcpserver/auth.h"
#include "mcpserver/http_message.h"

namespace orvinta::mcpserver {

// The request line and headers must arrive within this time.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// The body must arrive within this time after its headers.
inline constexpr std::chrono::seconds kBodyTimeout{60};
// How long a connection may wait for its next request.
inline constexpr std::chrono::seconds kKeepAliveIdle{10};
// How long an answer may go without the client acknowledging any of its
// bytes before it is abandoned.
inline constexpr std::chrono::seconds kWriteIdle{30};
// After a signal, requests in progress get this long to finish; then the
// calls still running are cancelled and the connections closed.
inline constexpr std::chrono::seconds kShutdownGrace{5};
// Client conversations kept at once; beyond it the least recently used one
// without a running call is ended.
inline constexpr size_t kMaxSessions = 1024;
// A tool call answered as an event stream sends a comment this often, so
// that a client that went away is noticed and its call cancelled.
inline constexpr std::chrono::seconds kEventStreamHeartbeat{10};
// Connections open at once; beyond it the oldest unauthenticated one is
// closed to make room.
inline constexpr size_t kMaxConnections = 4096;

// The deadlines and bounds of the HTTP transport's connections; one that is
// not positive gets its default. No request holds a worker while its
// connection is idle or slow: connections are read and written by one event
// loop, and a request reaches a worker only once its headers and body are
// complete.
struct HTTPLimits {
  // For the request line and headers: counted from the connection's start
  // for its first request and from a request's first byte for later ones.
  base::Duration HeaderTimeout = kHeaderTimeout;
  // For the whole body, counted from the end of the headers.
  base::Duration BodyTimeout = kBodyTimeout;
  // Between the end of an answer and the first byte of the next request.
  base::Duration IdleTimeout = kKeepAliveIdle;
  // An answer of which the client acknowledges no byte for this long,
  // counted from the answer's start and from each acknowledgement, is
  // abandoned, and the call behind it cancelled. Bytes merely taken into the
  // system's send buffer do not count: they would move the deadline on
  // while the buffer fills.
  base::Duration WriteTimeout = kWriteIdle;
  base::Duration EventStreamHeartbeat = kEventStreamHeartbeat;
  // Beyond it a new connection makes room by closing one: first among those
  // that never presented a valid token (with authentication off: that never
  // completed a request's headers), then among the others; within each the
  // oldest without a request in progress, then the oldest still reading a
  // body. Connections whose request is being served are never closed for
  // room; when every connection has one, the new connection is closed. The
  // file limit of the process is raised to fit where the system allows;
  // where it does not, the bound shrinks to what fits.
  size_t MaxConnections = kMaxConnections;
};

// The scope check in front of a route. With authentication on: 401 with the
// bearer challenge for a request without a configured token, 403 for a token
// without the scope; true (the request goes on) otherwise and always when
// authentication is off.
bool requireScope(const Auth* auth, std::string_view scope, const HTTPRequest& req,
                  HTTPResponse& res);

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
