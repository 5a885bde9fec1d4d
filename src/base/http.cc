#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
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
  HTTPResponse* resp = nullptr;
  bool capKnown = false;
  size_t cap = 0;
  bool capHit = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line: an interim, redirect or final response begins.
  if (line.starts_with("HTTP/")) {
    t->capKnown = false;
    t->resp->Body.clear();
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->capKnown) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->cap = (*t->limit)(static_cast<int>(code));
    t->capKnown = true;
  }
  size_t room = t->cap - std::min(t->cap, t->resp->Body.size());
  if (len > room) {
    t->resp->Body.append(data, room);
    t->capHit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp->Body.append(data, len);
  return len;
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

std::string causeOf(CURLcode code, const char* errbuf) {
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol scheme: " + detail;
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after " + std::to_string(HTTPClient::kMaxRedirects) + " redirects";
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

HTTPClient::HTTPClient() : pool_(std::make_unique<Pool>()) { globalInit(); }
HTTPClient::~HTTPClient() = default;

std::shared_ptr<const HTTPClient> HTTPClient::Default() {
  // Never destroyed: requests may still run on other threads at exit.
  static const auto* client = new std::shared_ptr<const HTTPClient>(std::make_shared<HTTPClient>());
  return *client;
}

Expected<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& req,
                                      const BodyLimit& limit) const {
  const std::string op = opName(req.Method);
  auto fail = [&](std::string cause, std::vector<Error> causes = {}) {
    std::string text = op + " " + Quote(req.URL) + ": " + cause;
    return Unexpected(Error::WithPayload(std::move(text), URLError{op, req.URL, std::move(cause)},
                                         std::move(causes)));
  };

  auto u = ParseURL(req.URL);
  if (!u) return fail(u.error().Message());
  if (u->Scheme != "http" && u->Scheme != "https") {
    return fail("unsupported protocol scheme " + Quote(u->Scheme));
  }
  if (u->Host.empty()) return fail("http: no Host in request URL");
  if (auto err = ctx.Err()) return fail(err->Message(), {*err});

  Pool::Handle h = pool_->take();
  if (h.multi == nullptr || h.easy == nullptr) {
    Pool::destroy(h);
    return fail("cannot start a transfer");
  }
  CURL* e = h.easy;
  HTTPResponse resp;
  Transfer t{.easy = e, .limit = &limit, .resp = &resp};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.Headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (req.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.empty() ? "" : req.Body.data());
  }

  curl_multi_add_handle(h.multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = h.multi;
  std::optional<Error> ctxErr;
  std::optional<std::string> multiErr;
  {
    Context::Registration reg = ctx.OnCancel([waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
    });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        multiErr = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) break;
      if (auto err = ctx.Err()) {
        ctxErr = *err;
        break;
      }
      int waitMs = kPollSliceMs;
      if (auto deadline = ctx.Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
      }
      mc = curl_multi_poll(h.multi, nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) {
        multiErr = curl_multi_strerror(mc);
        break;
      }
    }
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(h.multi, e);
  curl_slist_free_all(headers);
  if (ctxErr || multiErr) {
    // The transfer was torn down midway; do not keep its connections.
    Pool::destroy(h);
  } else {
    pool_->put(h);
  }

  if (ctxErr) return fail(ctxErr->Message(), {*ctxErr});
  if (multiErr) return fail(*multiErr);
  if (result == CURLE_WRITE_ERROR && t.capHit) {
    resp.Truncated = true;
    result = CURLE_OK;
  }
  if (result != CURLE_OK) return fail(causeOf(result, errbuf));
  resp.Status = static_cast<int>(status);
  return resp;
}

}  // namespace orvinta::base
