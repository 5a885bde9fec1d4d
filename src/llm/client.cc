/*
 * Implements the chat client: its construction, the sentinel errors, and the path every model call
 * takes through callJSON, postChat and attemptChat. callJSON applies the prompt options; postChat
 * serialises the request body once and loops over attempts, sleeping by the back-off function
 * between them while the context's deadline leaves room. attemptChat performs one POST and
 * classifies the outcome as a reply, a retryable failure or a final failure. The reply text is
 * then cut to its first JSON object and handed to the phase's parser. The back-off random
 * generator is the only state shared across clients, guarded by a mutex.
 */
#include "llm/client.h"

#include <limits>
#include <mutex>
#include <random>

#include "base/http.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "llm/internal/client.h"

namespace orvinta::llm {

namespace {

constexpr std::string_view kPingMessage = "Answer with the JSON object {\"ok\":true} only.";
constexpr base::Duration kBackoffBase = std::chrono::milliseconds(500);
// Attempt indexes from here on wait nothing.
constexpr int kBackoffMaxShift = 64;
// Waits are capped far beyond any deadline, so the arithmetic cannot overflow.
constexpr base::Duration kBackoffCap = std::chrono::hours(24);

// Transport failures that will not get better by trying again.
constexpr std::string_view kPermanentMarkers[] = {
    "unsupported protocol scheme", "x509", "tls:", "certificate", "stopped after 10 redirects",
    "too many redirects",
};

base::Error sentinel(std::string text) { return base::Error::Sentinel(std::move(text)); }

// "%w: %w" around a sentinel and a cause.
base::Error wrap2(const base::Error& sentinel, const base::Error& cause) {
  // The wrapper carries both errors, so Error::Is finds either; its text is the sentinel's text,
  // ": ", then the cause's text.
  return base::Error::Wrap(sentinel.Message() + ": " + cause.Message(),
                           std::vector<base::Error>{sentinel, cause});
}

base::Error buildRequestError(base::Error cause) {
  return base::WithPrefix("llm: build request: ", std::move(cause));
}

// Any byte below 0x20, or DEL, counts; this covers CR and LF, which would end the header line.
bool hasControlByte(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Each sentinel accessor builds its error once in a function-local static and returns that same
// object on every call.
const base::Error& ErrNetwork() {
  static const base::Error e = sentinel("llm: network error");
  return e;
}
const base::Error& ErrTimeout() {
  static const base::Error e = sentinel("llm: timeout");
  return e;
}
const base::Error& ErrAuth() {
  static const base::Error e = sentinel("llm: authentication failed");
  return e;
}
const base::Error& ErrHTTPStatus() {
  static const base::Error e = sentinel("llm: unexpected HTTP status");
  return e;
}
const base::Error& ErrMalformedResponse() {
  static const base::Error e = sentinel("llm: malformed API response");
  return e;
}
const base::Error& ErrInvalidOutput() {
  static const base::Error e = sentinel("llm: model output failed validation");
  return e;
}
const base::Error& ErrEmptyResponse() {
  static const base::Error e = sentinel("llm: empty response");
  return e;
}
const base::Error& ErrNoDatasets() {
  static const base::Error e = sentinel("llm: no datasets to compose a page from");
  return e;
}

namespace internal {

// Exponential back-off with jitter: 500 ms doubled per attempt index, capped at 24 hours, then a
// uniform draw in [d/2, 3d/2]. E.g. attempt 2 gives d = 2 s and a wait between 1 s and 3 s;
// negative indexes and those from 64 on wait zero.
base::Duration defaultBackoff(int attempt) {
  if (attempt < 0 || attempt >= kBackoffMaxShift) return base::Duration(0);
  base::Duration d = kBackoffBase;
  // Doubling stops once the cap is reached, so d stays at most twice the cap before the min and
  // the tick count cannot overflow.
  for (int i = 0; i < attempt && d < kBackoffCap; ++i) d *= 2;
  d = std::min(d, kBackoffCap);
  // The generator is process-wide and shared by every client, so each draw takes the mutex.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> jitter(0, d.count());
  int64_t extra;
  {
    std::lock_guard lock(mu);
    extra = jitter(rng);
  }
  return d / 2 + base::Duration(extra);
}

// Without a deadline any wait fits; otherwise the wait plus kRetryMargin must be strictly less
// than the time left, e.g. with 3 s left only a wait under 2 s fits.
bool fitsDeadline(const base::Context& ctx, base::Duration wait) {
  auto deadline = ctx.Deadline();
  if (!deadline) return true;
  return wait + kRetryMargin < *deadline - base::Clock::now();
}

// Errors that are not URL errors count as retryable; a URL error is permanent only when its
// lowercased cause contains one of the permanent markers.
bool retryableTransport(const base::Error& err) {
  const base::URLError* ue = err.As<base::URLError>();
  if (ue == nullptr) return true;
  std::string cause = base::ToLowerText(ue->Cause);
  for (std::string_view marker : kPermanentMarkers) {
    if (cause.find(marker) != std::string::npos) return false;
  }
  return true;
}

}  // namespace internal

Client New(Config cfg, std::shared_ptr<const base::HTTPClient> hc) {
  Client c;
  if (cfg.BaseURL.ends_with('/')) cfg.BaseURL.pop_back();
  cfg.APIKey = std::string(base::TrimSpace(cfg.APIKey));
  c.cfg_ = std::move(cfg);
  c.hc_ = hc ? std::move(hc) : base::HTTPClient::Default();
  c.backoff_ = internal::defaultBackoff;
  return c;
}

std::string Client::Endpoint() const { return internal::endpointOf(cfg_.BaseURL); }

void Client::WithPrompts(PromptOptions options) { prompts_ = std::move(options); }
void Client::WithPayloadObserver(std::function<void(int64_t)> o) { payloadObs_ = std::move(o); }
void Client::WithUsageObserver(std::function<void(const Usage&)> o) { usageObs_ = std::move(o); }
void Client::WithRawObserver(std::function<void(std::string_view)> o) { rawObs_ = std::move(o); }
void Client::WithBackoff(BackoffFunc backoff) { backoff_ = std::move(backoff); }
void Client::WithReplyLimit(size_t bytes) { replyLimit_ = bytes; }

// Goes straight to postChat, so prompt options and JSON extraction are skipped; only transport and
// status errors can fail it.
base::Expected<void> Client::Ping(const base::Context& ctx) const {
  std::vector<internal::callMessage> probe;
  probe.push_back({.Role = "user", .Datasets = {}, .Content = std::string(kPingMessage)});
  ORVINTA_RETURN_IF_ERROR(postChat(ctx, std::move(probe)));
  return {};
}

base::Expected<void> Client::callJSON(const base::Context& ctx,
                                      std::vector<internal::callMessage> messages,
                                      const Parser& parse) const {
  std::vector<internal::callMessage> tuned = internal::tuneMessages(prompts_, std::move(messages));
  ORVINTA_ASSIGN_OR_RETURN(internal::ChatReply reply, postChat(ctx, std::move(tuned)));
  auto object = internal::extractJSON(reply.Text);
  if (!object) {
    if (rawObs_) rawObs_(reply.Text);
    base::Error cause = object.error();
    // A finish reason of "length" means the token limit cut the reply, so the cause is marked as
    // truncation before it is reported.
    if (reply.FinishReason == "length") {
      cause = base::WithPrefix("output truncated by token limit: ", cause);
    }
    // The text adds rawOutputDiag's summary of the finish reason and reply, while the chain holds
    // both ErrInvalidOutput and the extraction cause.
    std::string text = ErrInvalidOutput().Message() + ": " + cause.Message() + " (" +
                       internal::rawOutputDiag(reply.FinishReason, reply.Text) + ")";
    return base::Unexpected(
        base::Error::Wrap(std::move(text), std::vector<base::Error>{ErrInvalidOutput(), cause}));
  }
  if (auto ok = parse(*object); !ok) {
    if (rawObs_) rawObs_(reply.Text);
    return base::Unexpected(wrap2(ErrInvalidOutput(), ok.error()));
  }
  return {};
}

base::Expected<internal::ChatReply> Client::postChat(
    const base::Context& ctx, std::vector<internal::callMessage> messages) const {
  // The body is built once for all attempts; the messages are then swapped with an empty vector so
  // their dataset blocks are freed before the first attempt.
  auto body = internal::writeChatRequest(cfg_, messages);
  std::vector<internal::callMessage>().swap(messages);
  // Only a dataset block can fail, which a phase reports as its builder's.
  if (!body) return base::Unexpected(base::WithPrefix("llm: ", body.error()));
  if (payloadObs_) payloadObs_(static_cast<int64_t>(body->size()));
  // Attempt indexes run from 0 to kMaxAttempts - 1; with 3 attempts, back-off is asked only for
  // indexes 0 and 1.
  for (int attempt = 0;; ++attempt) {
    internal::ChatAttempt a = attemptChat(ctx, *body);
    if (a.Result) {
      if (usageObs_) usageObs_(a.Result->Usage);
      return std::move(a.Result);
    }
    // A final failure, or a failure on the last allowed attempt, is returned unchanged.
    if (!a.Retryable || attempt + 1 >= kMaxAttempts) return std::move(a.Result);
    const base::Error& last = a.Result.error();
    base::Duration wait = backoff_ ? backoff_(attempt) : base::Duration(0);
    // A retry that could not finish before the deadline ends the call now, as ErrTimeout wrapping
    // the last attempt's error, instead of waiting.
    if (!internal::fitsDeadline(ctx, wait)) {
      return base::Unexpected(base::Error::Wrap(
          ErrTimeout().Message() + ": no budget left for retry after " + last.Message(),
          std::vector<base::Error>{ErrTimeout(), last}));
    }
    // A cancellation during the wait ends the call as a timeout wrapping the sleep's error.
    if (auto slept = ctx.Sleep(wait); !slept) {
      return base::Unexpected(wrap2(ErrTimeout(), slept.error()));
    }
  }
}

internal::ChatAttempt Client::attemptChat(const base::Context& ctx, std::string_view body) const {
  using internal::ChatAttempt;
  auto fail = [](base::Error e, bool retryable) {
    return ChatAttempt{.Result = base::Unexpected(std::move(e)), .Retryable = retryable};
  };
  // A base URL that does not parse fails the same way on every attempt, so it is final and its
  // text is redacted.
  const std::string endpoint = Endpoint();
  auto url = base::ParseURL(endpoint);
  if (!url) {
    return fail(buildRequestError(internal::redactErr(endpoint, url.error(), nullptr)), false);
  }
  // A key that would break out of its header line is refused, not sent.
  if (hasControlByte(cfg_.APIKey)) {
    return fail(buildRequestError(
                    base::Error("net/http: invalid header field value for \"Authorization\"")),
                false);
  }

  base::HTTPRequest req;
  req.Method = "POST";
  req.URL = endpoint;
  req.Body = body;
  req.Headers.emplace_back("Content-Type", "application/json");
  if (!cfg_.APIKey.empty()) req.Headers.emplace_back("Authorization", "Bearer " + cfg_.APIKey);

  const size_t replyLimit = replyLimit_;
  // The callback chooses the read cap from the status: replyLimit for a 2xx body, otherwise
  // kDrainBytes, read only to be dropped.
  auto resp = hc_->Do(ctx, req, [replyLimit](int status) {
    return status >= 200 && status <= 299 ? replyLimit : kDrainBytes;
  });
  if (!resp) {
    base::Error scrubbed = internal::redactErr(endpoint, resp.error(), &*url);
    // A transport failure after the context ended is a final timeout; otherwise it is a network
    // error whose retry is judged on the unredacted error, because redaction only changes the
    // text.
    if (ctx.Done()) return fail(wrap2(ErrTimeout(), scrubbed), false);
    return fail(wrap2(ErrNetwork(), scrubbed), internal::retryableTransport(resp.error()));
  }

  int status = resp->Status;
  auto statusError = [status](const base::Error& s) {
    return base::Error::Wrap(s.Message() + ": HTTP " + std::to_string(status), s);
  };
  // 401 and 403 are final, 429 is always retried, and other non-2xx statuses are retried only from
  // 500 up.
  if (status == 401 || status == 403) return fail(statusError(ErrAuth()), false);
  if (status == 429) return fail(statusError(ErrHTTPStatus()), true);
  if (status < 200 || status > 299) return fail(statusError(ErrHTTPStatus()), status >= 500);

  auto reply = internal::decodeChatResponse(resp->Body);
  // A 2xx body that does not decode is not retried.
  if (!reply) return fail(reply.error(), false);
  return ChatAttempt{.Result = std::move(*reply), .Retryable = false};
}

}  // namespace orvinta::llm
