#pragma once

// The HTTP client of the program, on libcurl.
//
// One call, Do, makes one request under a context: its deadline cuts the
// request wherever it is (connecting, sending, waiting, reading), and a
// cancellation ends it at once. Only http and https are spoken, on the first
// hop and on every redirect; at most kMaxRedirects redirects are followed;
// TLS peers are always verified; an Authorization header is never sent to
// another host, port or scheme after a redirect. Connections are kept for
// reuse between calls. A client is safe to use from several threads at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvinta::base {

// The payload of every error of Do: the request did not reach a response.
// The error's text is `<Op> "<URL>": <Cause>` (Op is the method with only its
// first letter in upper case: "Post"); when the context ended the request,
// the context's error is wrapped as the cause.
struct URLError {
  std::string Op{};
  std::string URL{};
  std::string Cause{};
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

class HTTPClient {
 public:
  static constexpr long kMaxRedirects = 10;

  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // The process-wide client.
  static std::shared_ptr<const HTTPClient> Default();

  // Sends req and reads its response through limit. Causes of failure (each
  // wrapped as URLError): a URL that does not parse, a scheme other than
  // http or https ("unsupported protocol scheme %q"), no host ("http: no Host
  // in request URL"), the context's end (its error), "stopped after 10
  // redirects", TLS failures (beginning "tls: "), and the network's own
  // failures in libcurl's words.
  Expected<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req,
                            const BodyLimit& limit) const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace orvinta::base
