#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>

#include "base/text.h"
#include "base/url.h"

namespace orvinta::base {

namespace {

// Idle transfer handles kept for reuse (each keeps its own connections).
constexpr size_t kMaxIdleHandles = 4;
// The longest a wait for network activity lasts before the context is checked
// again; cancellation wakes the wait sooner.
constexpr int kPollSliceMs = 1000;
// Bytes libcurl hands over per write call.
constexpr long kReceiveBuffer = 64 * 1024;
// A body buffer is reserved up to the announced length or the limit, at most
// this much, so that it is not copied while it fills; beyond it the buffer
// doubles, never past the limit.
constexpr size_t kMaxUpfrontReserve = size_t{64} << 20;
// A body that fills less than this share of its buffer gets a buffer of its
// own size.
constexpr size_t kShrinkBelowFraction = 2;
// Hosts a proxy of the environment never serves with ProxyUse::kEnvironmentButLoopback.
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string opName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op.push_back(c);
  }
  return op;
}

struct Transfer {
  CURL* easy = nullptr;
  const BodyLimit* limit = nullptr;
  const DialHook* dial = nullptr;
  HTTPResponse* resp = nullptr;
  bool capKnown = false;
  size_t cap = 0;
  bool capHit = false;
  bool hasLocation = false;  // the response being read names a Location
  bool inBody = false;       // the headers of a final response are complete
  bool outOfMemory = false;
  std::optional<Error> refusal;  // the dial hook's first refusal
};

long responseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool followedRedirect(long code, bool hasLocation) {
  return code >= 300 && code < 400 && hasLocation;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line: an interim, redirect or final response begins.
  if (line.starts_with("HTTP/")) {
    t->capKnown = false;
    t->hasLocation = false;
    t->inBody = false;
    t->resp->Body.clear();
  } else if (line == "\r\n" || line == "\n") {
    long code = responseCode(t->easy);
    t->inBody = code >= 200 && !followedRedirect(code, t->hasLocation);
  } else if (HasPrefixFoldASCII(line, "location:")) {
    t->hasLocation = true;
  }
  return size * n;
}

// Appends to the body, growing it by doubling but never past the cap.
void appendBody(std::string& body, const char* data, size_t n, size_t cap) {
  size_t need = body.size() + n;
  if (need > body.capacity()) body.reserve(std::min(std::max(need, body.capacity() * 2), cap));
  body.append(data, n);
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long code = responseCode(t->easy);
  // The body of a redirect that is being followed is not the caller's.
  if (followedRedirect(code, t->hasLocation)) return len;
  try {
    if (!t->capKnown) {
      t->cap = (*t->limit)(static_cast<int>(code));
      t->capKnown = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      size_t want = announced > 0 ? static_cast<size_t>(announced) : len;
      t->resp->Body.reserve(std::min({want, t->cap, kMaxUpfrontReserve}));
    }
    size_t room = t->cap - std::min(t->cap, t->resp->Body.size());
    if (len > room) {
      appendBody(t->resp->Body, data, room, t->cap);
      t->capHit = true;
      return CURL_WRITEFUNC_ERROR;
    }
    appendBody(t->resp->Body, data, len, t->cap);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// "192.0.2.1:80" or "[2001:db8::1]:80" and its network, from libcurl's
// address.
std::string numericAddress(const curl_sockaddr& a, std::string& network) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    network = "tcp4";
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (a.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    network = "tcp6";
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  network = "unknown";
  return "unknown";
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  std::string network;
  std::string numeric = numericAddress(*address, network);
  if (auto ok = (*t->dial)(network, numeric); !ok) {
    if (!t->refusal) t->refusal = ok.error();
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// This machine's own host: "localhost" or a loopback address in any of its
// forms, which libcurl's no-proxy list does not all match.
bool loopbackHost(std::string host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env == nullptr ? "" : env;
  if (list == "*") return list;
  if (!list.empty()) list.push_back(',');
  list.append(kLoopbackNoProxy);
  return list;
}

bool isTLSFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

std::string causeOf(CURLcode code, const char* errbuf, long maxRedirects) {
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol scheme: " + detail;
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after " + std::to_string(maxRedirects) + " redirects";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " + detail;
    default:
      break;
  }
  if (isTLSFailure(code)) return "tls: " + detail;
  return detail;
}

// The multi handle a cancellation wakes; cleared before the handle goes.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

}  // namespace

struct HTTPClient::Pool {
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  std::mutex mu;
  std::vector<Handle> idle;

  Handle take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return Handle{curl_multi_init(), curl_easy_init()};
  }
  void put(Handle h) {
    curl_easy_reset(h.easy);
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    destroy(h);
  }
  static void destroy(Handle h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }
  ~Pool() {
    for (Handle h : idle) destroy(h);
  }
};

HTTPClient::HTTPClient() : HTTPClient(HTTPClientOptions{}) {}
HTTPClient::HTTPClient(HTTPClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  globalInit();
}
HTTPClient::~HTTPClient() = default;

std::shared_ptr<const HTTPClient> HTTPClient::Default() {
  // Never destroyed: requests may still run on other threads at exit.
  static const auto* client = new std::shared_ptr<const HTTPClient>(std::make_shared<HTTPClient>());
  return *client;
}

namespace {

// The request's headers as curl takes them; freed by the caller once the
// transfer is over.
curl_slist* requestHeaders(const HTTPRequest& req) {
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.Headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  return headers;
}

// curl reads errbuf, headers and t while the transfer runs: they outlive it.
void setTransferOptions(CURL* e, const HTTPRequest& req, const HTTPClientOptions& options,
                        Transfer& t, char* errbuf, curl_slist* headers) {
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.MaxRedirects);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (options.Dial) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }
}

// noProxy is read while the transfer runs: it outlives it.
void setProxyOptions(CURL* e, const HTTPClientOptions& options, std::string hostname,
                     std::string& noProxy) {
  switch (options.Proxy) {
    case ProxyUse::kEnvironment:
      break;
    case ProxyUse::kNone:
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;
    case ProxyUse::kEnvironmentButLoopback:
      if (loopbackHost(hostname)) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
      } else {
        noProxy = noProxyList();
        curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
      }
      break;
  }
}

void setConnectionOptions(CURL* e, const HTTPClientOptions& options) {
  if (options.ConnectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.ConnectTimeout.count()));
  }
  if (options.KeepAlive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.KeepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.KeepAlive.count()));
  }
}

void setMethodOptions(CURL* e, const HTTPRequest& req) {
  if (req.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.empty() ? "" : req.Body.data());
  }
}

// How the transfer loop stopped early, if it did.
struct transferStop {
  std::optional<Error> ctxErr;
  std::optional<std::string> multiErr;
};

// Runs the transfer to its end, or until the context is done or curl fails;
// a cancellation wakes the poll at once.
transferStop driveTransfer(const Context& ctx, CURLM* multi) {
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  transferStop end;
  Context::Registration reg = ctx.OnCancel([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      end.multiErr = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    if (auto err = ctx.Err()) {
      end.ctxErr = *err;
      break;
    }
    int waitMs = kPollSliceMs;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
    }
    mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) {
      end.multiErr = curl_multi_strerror(mc);
      break;
    }
  }
  std::lock_guard lock(waker->mu);
  waker->multi = nullptr;
  return end;
}

}  // namespace

Expected<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& req,
                                      const BodyLimit& limit) const {
  const std::string op = opName(req.Method);
  auto fail = [&](std::string cause, std::vector<Error> causes = {},
                  URLFailure kind = URLFailure::kOther, std::string hop = {}, bool inBody = false) {
    std::string text = op + " " + Quote(req.URL) + ": " + cause;
    return Unexpected(Error::WithPayload(
        std::move(text), URLError{op, req.URL, std::move(cause), kind, std::move(hop), inBody},
        std::move(causes)));
  };

  auto u = ParseURL(req.URL);
  if (!u) return fail(u.error().Message());
  if (u->Scheme != "http" && u->Scheme != "https") {
    return fail("unsupported protocol scheme " + Quote(u->Scheme));
  }
  if (u->Host.empty()) return fail("http: no Host in request URL");
  if (auto err = ctx.Err()) return fail(err->Message(), {*err}, URLFailure::kContext);

  Pool::Handle h = pool_->take();
  if (h.multi == nullptr || h.easy == nullptr) {
    Pool::destroy(h);
    return fail("cannot start a transfer");
  }
  CURL* e = h.easy;
  HTTPResponse resp;
  Transfer t;
  t.easy = e;
  t.limit = &limit;
  t.dial = &options_.Dial;
  t.resp = &resp;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* headers = requestHeaders(req);
  setTransferOptions(e, req, options_, t, errbuf, headers);
  std::string noProxy;
  setProxyOptions(e, options_, u->Hostname(), noProxy);
  setConnectionOptions(e, options_);
  setMethodOptions(e, req);

  curl_multi_add_handle(h.multi, e);
  auto [ctxErr, multiErr] = driveTransfer(ctx, h.multi);

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  std::string hop;
  char* effective = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr && std::string_view(effective) != req.URL) {
    hop = effective;
  }
  curl_multi_remove_handle(h.multi, e);
  curl_slist_free_all(headers);
  if (ctxErr || multiErr) {
    // The transfer was torn down midway; do not keep its connections.
    Pool::destroy(h);
  } else {
    pool_->put(h);
  }

  if (ctxErr) return fail(ctxErr->Message(), {*ctxErr}, URLFailure::kContext, hop, t.inBody);
  if (multiErr) return fail(*multiErr, {}, URLFailure::kOther, hop, t.inBody);
  if (result == CURLE_WRITE_ERROR && t.outOfMemory) {
    return fail("out of memory", {}, URLFailure::kOutOfMemory, hop, true);
  }
  if (result == CURLE_WRITE_ERROR && t.capHit) {
    resp.Truncated = true;
    result = CURLE_OK;
  }
  if (result == CURLE_COULDNT_CONNECT && t.refusal) {
    return fail(t.refusal->Message(), {*t.refusal}, URLFailure::kDialRefused, hop);
  }
  if (result != CURLE_OK) {
    URLFailure kind = URLFailure::kOther;
    if (result == CURLE_TOO_MANY_REDIRECTS) kind = URLFailure::kRedirectLimit;
    if (result == CURLE_UNSUPPORTED_PROTOCOL) kind = URLFailure::kUnsupportedScheme;
    return fail(causeOf(result, errbuf, options_.MaxRedirects), {}, kind, hop, t.inBody);
  }
  resp.Status = static_cast<int>(status);
  if (resp.Body.size() < resp.Body.capacity() / kShrinkBelowFraction) {
    try {
      resp.Body.shrink_to_fit();
    } catch (const std::bad_alloc&) {
      // The larger buffer serves as well.
    }
  }
  return resp;
}

}  // namespace orvinta::base
