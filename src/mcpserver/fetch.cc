#include "mcpserver/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/text.h"
#include "mcpserver/errors.h"

namespace orvinta::mcpserver {
namespace {

constexpr std::string_view kUnparsableURL = "[unparsable-url]";
constexpr std::string_view kRedacted = "[redacted]";
struct curlFree {
  void operator()(char* p) const noexcept { curl_free(p); }
};
struct curlURLFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using urlHandle = std::unique_ptr<CURLU, curlURLFree>;

// One part of a parsed URL, or nothing when the URL has no such part.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, curlFree> owned(raw);
  return std::string(raw);
}

// The authority of an absolute URL text: what follows "scheme://" up to the
// first "/", "?", "#" or backslash; nothing when the text does not have the
// form scheme "://" authority.
std::optional<std::string_view> rawAuthority(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#\\"));
}

// Parses an absolute URL the way the fetch will use it. libcurl alone would
// take "http:/h" and "http:///h" as the host "h"; here a URL must spell
// "scheme://" and a non-empty host. On failure, the parser's message.
std::expected<urlHandle, std::string> parseURL(std::string_view text) {
  urlHandle u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  std::string z(text);
  if (z.find('\0') != std::string::npos) return std::unexpected(std::string("Bad URL"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, z.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::optional<std::string_view> authority = rawAuthority(text);
  std::optional<std::string> host = urlPart(u.get(), CURLUPART_HOST);
  if (!authority || authority->empty() || !host || host->empty()) {
    return std::unexpected(std::string(curl_url_strerror(CURLUE_NO_HOST)));
  }
  return u;
}

bool hasUserInfo(CURLU* u, std::string_view text) {
  std::optional<std::string_view> authority = rawAuthority(text);
  if (authority && authority->find('@') != std::string_view::npos) return true;
  return urlPart(u, CURLUPART_USER).has_value() || urlPart(u, CURLUPART_PASSWORD).has_value() ||
         urlPart(u, CURLUPART_OPTIONS).has_value();
}

// The URL written back without user information and fragment.
std::string writeBack(CURLU* u) {
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  std::optional<std::string> out = urlPart(u, CURLUPART_URL);
  return out ? *out : std::string(kUnparsableURL);
}

// A query component decoded: "+" is a blank, %XX a byte; nothing for a
// broken escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A query component encoded: letters, digits and "-_.~" stay, a blank is
// "+", every other byte %XX.
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// The keys of a query, decoded, each once, in ascending byte order. Empty
// pairs, pairs with a broken escape and keys holding ";" are left out.
std::vector<std::string> queryKeys(std::string_view query) {
  std::vector<std::string> keys;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::string_view rawKey = pair.substr(0, pair.find('='));
    if (rawKey.find(';') != std::string_view::npos) continue;
    std::optional<std::string> key = queryUnescape(rawKey);
    if (!key) continue;
    if (pair.find('=') != std::string_view::npos &&
        !queryUnescape(pair.substr(rawKey.size() + 1))) {
      continue;
    }
    keys.push_back(std::move(*key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The URL cut down to scheme, host, port and path; "[unparsable-url]" when
// it does not parse.
std::string bareURL(std::string_view url) {
  auto parsed = parseURL(url);
  if (!parsed) return std::string(kUnparsableURL);
  curl_url_set(parsed->get(), CURLUPART_QUERY, nullptr, 0);
  return writeBack(parsed->get());
}

}  // namespace

std::string redactURL(std::string_view url) {
  auto parsed = parseURL(url);
  if (!parsed) return std::string(kUnparsableURL);
  CURLU* u = parsed->get();
  if (std::optional<std::string> query = urlPart(u, CURLUPART_QUERY)) {
    std::string redacted;
    for (const std::string& key : queryKeys(*query)) {
      if (!redacted.empty()) redacted.push_back('&');
      appendQueryEscaped(redacted, key);
      redacted.push_back('=');
      appendQueryEscaped(redacted, kRedacted);
    }
    // Appended as written: libcurl would write the escapes in lower case.
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    std::string out = writeBack(u);
    if (!redacted.empty() && out != kUnparsableURL) out.append("?").append(redacted);
    return out;
  }
  return writeBack(u);
}

const base::Regex& urlPattern() {
  static const base::Regex kPattern(R"(https?://[^\s"'<>]+)");
  return kPattern;
}

std::string scrubURLs(std::string_view text) {
  static constexpr std::string_view kTrailing = ".,;:!?)\"'}]>";
  return urlPattern().ReplaceAllFunc(text, [](std::string_view all, const base::Match& m) {
    std::string_view match = all.substr(m.Begin(), m.End() - m.Begin());
    size_t keep = match.size();
    while (keep > 0 && kTrailing.find(match[keep - 1]) != std::string_view::npos) --keep;
    std::string_view tail = match.substr(keep);
    match = match.substr(0, keep);
    std::string out = bareURL(match);
    out.append(tail);
    return out;
  });
}

// ---- The address guard ----

const base::Error& errBlockedAddress() {
  static const base::Error e = base::Error::Sentinel("blocked non-public address");
  return e;
}

namespace {

using ipv6Bytes = std::array<uint8_t, 16>;

constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

bool inV4(uint32_t ip, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

// An IPv4 address a caller may not reach: this network (0/8, the
// unspecified address included), loopback, link-local, multicast, the
// limited broadcast, private space and shared carrier-grade NAT space.
bool blockedV4(uint32_t ip) {
  struct net {
    uint32_t base;
    int bits;
  };
  static constexpr std::array<net, 9> kBlocked = {{
      {ipv4(0, 0, 0, 0), 8},
      {ipv4(127, 0, 0, 0), 8},
      {ipv4(169, 254, 0, 0), 16},
      {ipv4(224, 0, 0, 0), 4},
      {ipv4(255, 255, 255, 255), 32},
      {ipv4(10, 0, 0, 0), 8},
      {ipv4(172, 16, 0, 0), 12},
      {ipv4(192, 168, 0, 0), 16},
      {ipv4(100, 64, 0, 0), 10},
  }};
  for (const net& n : kBlocked) {
    if (inV4(ip, n.base, n.bits)) return true;
  }
  return false;
}

bool zeroBits(const ipv6Bytes& a, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

uint32_t v4At(const ipv6Bytes& a, std::array<int, 4> at) {
  return ipv4(a[at[0]], a[at[1]], a[at[2]], a[at[3]]);
}

bool hasPrefix(const ipv6Bytes& a, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t b : prefix) {
    if (a[i++] != b) return false;
  }
  return true;
}

bool blockedV6(const ipv6Bytes& a) {
  // IPv4 carried inside IPv6 is judged by the IPv4 rules: mapped
  // (::ffff:0:0/96), translated (::ffff:0:0:0/96) and compatible (::/96,
  // which holds :: and ::1 too).
  if (zeroBits(a, 0, 10) && a[10] == 0xff && a[11] == 0xff)
    return blockedV4(v4At(a, {12, 13, 14, 15}));
  if (zeroBits(a, 0, 8) && a[8] == 0xff && a[9] == 0xff && zeroBits(a, 10, 12)) {
    return blockedV4(v4At(a, {12, 13, 14, 15}));
  }
  if (zeroBits(a, 0, 12)) return blockedV4(v4At(a, {12, 13, 14, 15}));
  // NAT64, the well-known prefix 64:ff9b::/96.
  if (hasPrefix(a, {0x00, 0x64, 0xff, 0x9b}) && zeroBits(a, 4, 12)) {
    return blockedV4(v4At(a, {12, 13, 14, 15}));
  }
  // NAT64, the local-use prefix 64:ff9b:1::/48, whose translators embed the
  // IPv4 address at a position that depends on their prefix length (/48,
  // /56, /64 or /96, with the reserved byte 8 zero): every layout the
  // address fits is judged.
  if (hasPrefix(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    bool fits = false;
    bool blocked = false;
    auto judge = [&](bool layout, std::array<int, 4> at) {
      if (!layout) return;
      fits = true;
      blocked = blocked || blockedV4(v4At(a, at));
    };
    judge(a[8] == 0 && zeroBits(a, 11, 16), {6, 7, 9, 10});                         // /48
    judge(a[8] == 0 && zeroBits(a, 6, 7) && zeroBits(a, 12, 16), {7, 9, 10, 11});   // /56
    judge(a[8] == 0 && zeroBits(a, 6, 8) && zeroBits(a, 13, 16), {9, 10, 11, 12});  // /64
    judge(zeroBits(a, 6, 12), {12, 13, 14, 15});                                    // /96
    return !fits || blocked;
  }
  // 6to4, 2002::/16: the relay's IPv4 address follows the prefix.
  if (hasPrefix(a, {0x20, 0x02})) return blockedV4(v4At(a, {2, 3, 4, 5}));
  // Teredo, 2001::/32: the server's IPv4 address follows the prefix and the
  // client's (its NAT's public one) fills the last 32 bits, inverted; a
  // tunnel sends to either, and a public client has public ones only.
  if (hasPrefix(a, {0x20, 0x01, 0x00, 0x00})) {
    return blockedV4(v4At(a, {4, 5, 6, 7})) || blockedV4(~v4At(a, {12, 13, 14, 15}));
  }
  if (a[0] == 0xff) return true;                           // multicast ff00::/8
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if ((a[0] & 0xfe) == 0xfc) return true;                  // unique local fc00::/7
  return false;
}

// Splits "host:port" and "[host]:port"; the message of a failure.
std::expected<std::string_view, std::string> splitHost(std::string_view address) {
  if (address.starts_with("[")) {
    size_t close = address.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("missing ']' in address"));
    std::string_view after = address.substr(close + 1);
    if (after.empty()) return std::unexpected(std::string("missing port in address"));
    if (after.front() != ':') return std::unexpected(std::string("unexpected character after ']'"));
    if (after.substr(1).find_first_of(":[]") != std::string_view::npos) {
      return std::unexpected(std::string("too many colons in address"));
    }
    return address.substr(1, close - 1);
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(std::string("missing port in address"));
  std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return std::unexpected(std::string("too many colons in address"));
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(std::string("unexpected '[' or ']' in address"));
  }
  return host;
}

}  // namespace

base::Expected<void> blockNonPublic(std::string_view network, std::string_view address) {
  (void)network;
  auto host = splitHost(address);
  if (!host) {
    return base::Unexpected("fetch dial address " + base::Quote(address) + ": " + host.error());
  }
  std::string h(*host);
  in_addr v4{};
  ipv6Bytes v6{};
  bool blocked = false;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    blocked = blockedV4(ntohl(v4.s_addr));
  } else if (inet_pton(AF_INET6, h.c_str(), v6.data()) == 1) {
    blocked = blockedV6(v6);
  } else {
    return base::Unexpected("fetch dial address " + base::Quote(address) + " is not an IP");
  }
  if (blocked) {
    return base::Unexpected(
        base::Error::Wrap(errBlockedAddress().Message() + ": " + h, errBlockedAddress()));
  }
  return {};
}

// ---- The client ----

fetchClient::fetchClient(dialControl control, int maxRedirects)
    : control_(std::move(control)),
      maxRedirects_(maxRedirects < 1 ? kDefaultMaxRedirects : maxRedirects) {
  base::HTTPClientOptions o;
  o.MaxRedirects = maxRedirects_;
  o.Dial = control_;
  // A proxy would be the only address the guard sees; without the guard a
  // proxy cannot reach this machine's own services, so those go direct.
  o.Proxy = control_ ? base::ProxyUse::kNone : base::ProxyUse::kEnvironmentButLoopback;
  o.ConnectTimeout = kDialTimeout;
  o.KeepAlive = kDialKeepAlive;
  http_ = std::make_shared<const base::HTTPClient>(std::move(o));
}

fetchClient newFetchClient(bool guard, int maxRedirects) {
  return fetchClient(guard ? dialControl(blockNonPublic) : dialControl(), maxRedirects);
}

namespace {

bool cancelled(const base::Context& ctx) {
  std::optional<base::Error> err = ctx.Err();
  return err && err->Is(base::ErrCanceled());
}

// The reason of a failed transfer as a message shows it: the network
// layer's words, the redirect hop where it happened (whatever its scheme,
// without its query) in front.
std::string transferReason(const base::URLError& ue, int maxRedirects) {
  std::string reason;
  switch (ue.Kind) {
    case base::URLFailure::kRedirectLimit:
      reason = "too many redirects (limit " + std::to_string(maxRedirects) + ")";
      break;
    case base::URLFailure::kUnsupportedScheme:
      reason = "scheme not followed (http and https only)";
      break;
    case base::URLFailure::kContext:
      reason = "timed out (" + ue.Cause + ")";
      break;
    default:
      reason = ue.Cause;
      break;
  }
  if (!ue.Hop.empty()) reason = "redirect to " + bareURL(ue.Hop) + ": " + reason;
  return reason;
}

// The last segment of the URL's decoded path.
std::string inputName(CURLU* u) {
  std::optional<std::string> path = urlPart(u, CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) path = urlPart(u, CURLUPART_PATH);
  if (!path) return "";
  size_t slash = path->rfind('/');
  return slash == std::string::npos ? *path : path->substr(slash + 1);
}

}  // namespace

base::Expected<fetchedSource> fetchSource(const base::Context& ctx, const fetchClient& client,
                                          std::string_view url, const fetchLimits& lim) {
  auto parsed = parseURL(url);
  if (!parsed) {
    return base::Unexpected(
        errf(Code::kInvalidParams, "source.url is not a valid URL: {}", scrubURLs(parsed.error())));
  }
  CURLU* u = parsed->get();
  std::string scheme = urlPart(u, CURLUPART_SCHEME).value_or("");
  if (scheme != "http" && scheme != "https") {
    return base::Unexpected(errf(Code::kInvalidParams,
                                 "source.url scheme must be http or https, got {}",
                                 base::Quote(scheme)));
  }
  if (hasUserInfo(u, url)) {
    return base::Unexpected(
        errf(Code::kInvalidParams, "source.url must not carry credentials (user:pass@host)"));
  }
  const std::string shown = redactURL(url);
  std::optional<std::string> requested = urlPart(u, CURLUPART_URL);
  if (!requested) {
    return base::Unexpected(
        errf(Code::kSourceFetchFailed, "build request: {}", "the URL cannot be written back"));
  }

  base::Context fctx = ctx.WithTimeout(lim.Timeout);
  struct cancelOnReturn {
    base::Context c;
    ~cancelOnReturn() { c.Cancel(); }
  } scope{fctx};

  const int64_t maxBytes = std::max<int64_t>(lim.MaxBytes, 0);
  base::HTTPRequest req;
  req.Method = "GET";
  req.URL = *requested;
  req.Headers = {{"User-Agent", std::string(kFetchUserAgent)}};
  // Any other status is refused at its first body byte.
  base::BodyLimit limit = [maxBytes](int status) {
    return status == 200 ? static_cast<size_t>(maxBytes) : size_t{0};
  };
  auto resp = client.HTTP().Do(fctx, req, limit);

  if (cancelled(ctx)) {
    return base::Unexpected(errCause(Code::kCancelled, *ctx.Err(), "fetch cancelled"));
  }
  if (!resp) {
    if (resp.error().Is(errBlockedAddress())) {
      return base::Unexpected(errf(
          Code::kForbidden, "fetch {}: the HTTP server may only fetch public addresses", shown));
    }
    const base::URLError* ue = resp.error().As<base::URLError>();
    base::URLError fallback{.Cause = resp.error().Message()};
    if (ue == nullptr) ue = &fallback;
    std::string reason = transferReason(*ue, client.MaxRedirects());
    if (ue->InBody) {
      return base::Unexpected(errf(Code::kSourceFetchFailed, "read body: {}", scrubURLs(reason)));
    }
    return base::Unexpected(
        errf(Code::kSourceFetchFailed, "fetch {}: {}", shown, scrubURLs(reason)));
  }
  if (resp->Status != 200) {
    return base::Unexpected(
        errf(Code::kSourceFetchFailed, "fetch {}: HTTP {}", shown, resp->Status));
  }
  if (resp->Truncated) {
    return base::Unexpected(
        errf(Code::kSourceTooLarge, "source exceeds the server limit of {} bytes", lim.MaxBytes));
  }
  return fetchedSource{std::move(resp->Body), inputName(u)};
}

}  // namespace orvinta::mcpserver
