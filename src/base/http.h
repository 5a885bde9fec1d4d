#pragma once

// The HTTP client of the program, on libcurl.
//
// One call, Do, makes one request under a context: its deadline cuts the
// request wherever it is (connecting, sending, waiting, reading), and a
// cancellation ends it at once. Only http and https are spoken, on the first
// hop and on every redirect; at most MaxRedirects redirects are followed (10
// unless the client's options say otherwise); TLS peers are always verified;
// an Authorization header is never sent to another host, port or scheme
// after a redirect. The body of a redirect that is followed is dropped
// unread; every other body counts against the caller's limit as it is
// delivered. Connections are kept for reuse between calls. A client is safe
// to use from several threads at once.
//
// Options: a dial hook that sees every address a connection is about to be
// made to (each resolved address of each hop) and may refuse it, whether the
// proxy settings of the environment apply, the connect time-out and TCP
// keep-alive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvinta::base {

// What ended a request that failed.
enum class URLFailure : uint8_t {
  kOther,              // the URL, the network, TLS, ... in Cause's words
  kContext,            // the context ended it (its error is wrapped)
  kRedirectLimit,      // a redirect beyond the limit
  kUnsupportedScheme,  // a redirect to a scheme other than http or https
  kDialRefused,        // the dial hook refused every address (its error is wrapped)
  kOutOfMemory,        // the body could not be stored
};

// The payload of every error of Do: the request did not reach a response.
// The error's text is `<Op> "<URL>": <Cause>` (Op is the method with only its
// first letter in upper case: "Post"); when the context ended the request,
// the context's error is wrapped as the cause, and when the dial hook
// refused the connection, the hook's error.
struct URLError {
  std::string Op{};
  std::string URL{};
  std::string Cause{};
  URLFailure Kind = URLFailure::kOther;
  // The URL of the redirect hop where the request failed; empty when it
  // failed on the URL asked for.
  std::string Hop{};
  // The headers of the final response had arrived: reading its body failed.
  bool InBody = false;
};

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL{};
  std::vector<std::pair<std::string, std::string>> Headers{};  // name, value
  std::string_view Body{};                                     // must stay valid during Do
};

struct HTTPResponse {
  int Status = 0;
  std::string Body{};      // at most the limit for Status
  bool Truncated = false;  // more bytes followed the limit; they were not read
};

// How many body bytes to keep for a response of this status. Reading stops
// there and the connection is dropped.
using BodyLimit = std::function<size_t(int status)>;

// Called before every connection with the network ("tcp4" or "tcp6") and
// the numeric address ("192.0.2.1:443", "[2001:db8::1]:443"); an error
// refuses that address.
using DialHook = std::function<Expected<void>(std::string_view network, std::string_view address)>;

enum class ProxyUse : uint8_t {
  kEnvironment,             // the proxy variables of the environment, as libcurl reads them
  kEnvironmentButLoopback,  // the same, but never for this machine's own addresses
  kNone,                    // always direct, so the dial hook sees the real peer
};

struct HTTPClientOptions {
  long MaxRedirects = 10;
  DialHook Dial{};
  ProxyUse Proxy = ProxyUse::kEnvironment;
  std::chrono::milliseconds ConnectTimeout{0};  // 0: libcurl's own
  std::chrono::seconds KeepAlive{0};            // TCP keep-alive idle and interval; 0: off
};

class HTTPClient {
 public:
  static constexpr long kMaxRedirects = 10;

  HTTPClient();
  explicit HTTPClient(HTTPClientOptions options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // The process-wide client.
  static std::shared_ptr<const HTTPClient> Default();

  // Sends req and reads its response through limit. Causes of failure (each
  // wrapped as URLError): a URL that does not parse, a scheme other than
  // http or https ("unsupported protocol scheme %q"), no host ("http: no Host
  // in request URL"), the context's end (its error), "stopped after %d
  // redirects" (the limit), a refusal of the dial hook (its text), TLS
  // failures (beginning "tls: "), and the network's own failures in
  // libcurl's words.
  Expected<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req,
                            const BodyLimit& limit) const;

 private:
  struct Pool;
  HTTPClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace orvinta::base
