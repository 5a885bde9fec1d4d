#pragma once

// Downloading a URL source: the fetch client with its address guard, the
// download under a time, size and redirect limit with its failure codes, and
// the two ways a URL is made safe to show in a message.
//
// No message of this file shows a query value, user information or fragment
// of a URL: URLs the program names go through redactURL, texts of the
// network layer through scrubURLs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"
#include "base/regex.h"

namespace orvinta::mcpserver {

inline constexpr int64_t kDefaultFetchMaxBytes = int64_t{10} << 20;
inline constexpr base::Duration kDefaultFetchTimeout = std::chrono::seconds(60);
inline constexpr int kDefaultMaxRedirects = 5;
// The User-Agent of every fetch; the program sets no other header.
inline constexpr std::string_view kFetchUserAgent = "Orvinta-MCP";
// Connect time-out and TCP keep-alive of every connection.
inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::seconds kDialKeepAlive{30};

// The limits of one download.
struct fetchLimits {
  int64_t MaxBytes = kDefaultFetchMaxBytes;       // the largest body accepted
  base::Duration Timeout = kDefaultFetchTimeout;  // connect, redirects, headers and body
  int MaxRedirects = kDefaultMaxRedirects;        // enforced by the client
};

// "blocked non-public address": wrapped by the address guard, recognised by
// the download anywhere in an error chain.
const base::Error& errBlockedAddress();

// The dial-time address guard: network ("tcp4", "tcp6") and the numeric
// "host:port" about to be connected ("[v6]:port" for IPv6). No error for a
// public address. Failures: "fetch dial address %q: %v" when the address has
// no port, "fetch dial address %q is not an IP", and errBlockedAddress
// wrapped as "blocked non-public address: <host>" for an address that is not
// global unicast (unspecified, loopback, multicast, link-local, the limited
// broadcast, all of 0.0.0.0/8), private (10/8, 172.16/12, 192.168/16,
// fc00::/7) or shared carrier-grade NAT space (100.64/10). IPv4 inside
// IPv6 is judged as IPv4: the mapped, translated, compatible, NAT64
// (64:ff9b::/96 and 64:ff9b:1::/48) and 6to4 forms, and both addresses of
// a Teredo one (server and client).
base::Expected<void> blockNonPublic(std::string_view network, std::string_view address);

// The check run before each connection, with blockNonPublic's arguments.
using dialControl =
    std::function<base::Expected<void>(std::string_view network, std::string_view address)>;

// The HTTP client of URL sources: shared by every call and safe to use from
// several threads at once; each download has its own connection state.
class fetchClient {
 public:
  // No control hook: any address may be fetched, and the proxy settings of
  // the environment apply (except to loopback hosts). With one: the hook
  // sees every address of every hop before it is connected, and no proxy
  // is ever used, so the hook judges the address actually connected.
  // A redirect limit below 1 becomes kDefaultMaxRedirects.
  fetchClient(dialControl control, int maxRedirects);

  bool Guarded() const noexcept { return static_cast<bool>(control_); }
  int MaxRedirects() const noexcept { return maxRedirects_; }
  const dialControl& Control() const noexcept { return control_; }
  // The HTTP client behind it.
  const base::HTTPClient& HTTP() const noexcept { return *http_; }

 private:
  dialControl control_;
  int maxRedirects_;
  std::shared_ptr<const base::HTTPClient> http_;
};

// The fetch client: with guard, blockNonPublic checks every connection (the
// HTTP transport); without, any address may be fetched (standard
// input/output). The sixth redirect with the limit 5 fails with "too many
// redirects (limit 5)"; redirects go to http and https only.
fetchClient newFetchClient(bool guard, int maxRedirects);

// The server's one fetcher, shared by all calls.
struct urlFetcher {
  fetchClient client;
  fetchLimits lim;
};

// A downloaded source: the body and the input name (the last segment of the
// URL's decoded path; empty when the path ends in "/").
struct fetchedSource {
  std::string Body;
  std::string Name;
};

// Downloads url with client under lim, with ctx as the call's context. Every
// check of the URL (it parses, its scheme is http or https, it carries no
// user information) comes before any network access. One time limit covers
// connecting, every redirect, the headers and the body; the body counts
// against MaxBytes as it arrives (a body of exactly MaxBytes passes), no
// announced length is consulted. Nothing is retried. Failures are Errors:
// kInvalidParams for the URL checks, kCancelled when ctx is cancelled,
// kForbidden when the guard refused an address, kSourceTooLarge, and
// kSourceFetchFailed for the time limit, transport failures, a status other
// than 200 and a failed body read.
base::Expected<fetchedSource> fetchSource(const base::Context& ctx, const fetchClient& client,
                                          std::string_view url, const fetchLimits& lim);

// The URL with every query value replaced by "[redacted]" (keys kept, sorted
// and re-encoded, so a value reads %5Bredacted%5D), user information and
// fragment dropped; "[unparsable-url]" when it does not parse.
std::string redactURL(std::string_view url);

// text with every URL in it (urlPattern) cut down to scheme, host, port and
// path; trailing punctuation stays after it; a URL that does not parse or has
// no host becomes "[unparsable-url]".
std::string scrubURLs(std::string_view text);

// https?://[^\s"'<>]+
const base::Regex& urlPattern();

}  // namespace orvinta::mcpserver
