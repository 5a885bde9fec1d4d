#pragma once

// The chat-completions client: the one component that talks to the model
// service over its OpenAI-compatible protocol.
//
// A Client sends one POST per attempt to Endpoint(), at most kMaxAttempts per
// model call, retrying transport trouble, 429 and 5xx within the caller's
// context; every failure wraps exactly one of the sentinels below (the
// no-time-left-for-a-retry error wraps ErrTimeout and the last attempt's
// error), and every transport error text is scrubbed of user information,
// query and fragment before it leaves the client. The key is sent only as
// "Authorization: Bearer <key>", never to another host after a redirect, and
// never appears in an error.
//
//   llm::Client c = llm::New(resolved);  // Resolved slices to its Config
//   c.WithPrompts({.Language = "ru"});
//   c.WithUsageObserver([&](const llm::Usage& u) { journal.Add(u); });
//   auto page = c.GeneratePage(ctx, datasets, &pageCtx, violations);
//
// A client is configured with the With* setters before its first call and
// only read afterwards; one task uses it at a time. Calls are bounded only by
// their context: a deadline cuts an in-flight request, a cancellation ends a
// request or a back-off wait promptly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "jsonx/fields.h"
#include "llm/dataset.h"
#include "llm/extract.h"
#include "llm/phases.h"
#include "plan/plan.h"

namespace orvinta::base {
class HTTPClient;
}  // namespace orvinta::base

namespace orvinta::llm {

// ---- Sentinel errors: test with Error::Is anywhere in the chain ----

// "llm: network error": the request did not reach a reply.
const base::Error& ErrNetwork();
// "llm: timeout": the call's context ended, or no time is left for a retry.
const base::Error& ErrTimeout();
// "llm: authentication failed": HTTP 401 or 403; never retried.
const base::Error& ErrAuth();
// "llm: unexpected HTTP status": any other status outside 200 to 299.
const base::Error& ErrHTTPStatus();
// "llm: malformed API response": a 2xx body that is not the protocol's JSON.
const base::Error& ErrMalformedResponse();
// "llm: model output failed validation": no JSON object in the reply text, or
// the phase's parser rejected it. The run pipeline repeats a phase on it.
const base::Error& ErrInvalidOutput();
// "llm: empty response": a 2xx reply without choices; also a blank text
// handed to the extraction phase.
const base::Error& ErrEmptyResponse();
// "llm: no datasets to compose a page from": a phase got no datasets.
const base::Error& ErrNoDatasets();

// ---- Limits ----

// Attempts of one model call, the first included.
inline constexpr int kMaxAttempts = 3;
// A 2xx reply body is read up to this many bytes; a longer one is cut here.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;
// Bytes of any other body read (and dropped) before the connection is let go.
inline constexpr size_t kDrainBytes = size_t{1} << 20;
// A retry starts only when its wait plus this margin is strictly less than
// the time left before the call's deadline.
inline constexpr base::Duration kRetryMargin = std::chrono::seconds(1);

// ---- Records ----

// The connection settings of a client. Resolved (settings.h) embeds it first.
struct Config {
  std::string BaseURL{};        // the endpoint path is appended to it
  std::string APIKey{};         // empty: no Authorization header
  std::string Model{};          // sent as is
  int64_t MaxOutputTokens = 0;  // "max_tokens"; 0: not sent
  friend bool operator==(const Config&, const Config&) = default;
};

// One chat message. Roles used: "system" and "user".
struct Message {
  std::string Role{};
  std::string Content{};
  friend bool operator==(const Message&, const Message&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Message>) {
  return jsonx::Fields(jsonx::Field("role", &Message::Role),
                       jsonx::Field("content", &Message::Content));
}

// Token counts of one reply; both 0 when the reply carries none.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
constexpr auto JSONFields(jsonx::Tag<Usage>) {
  return jsonx::Fields(jsonx::Field("prompt_tokens", &Usage::PromptTokens),
                       jsonx::Field("completion_tokens", &Usage::CompletionTokens));
}

// What every phase call adds to its messages. All empty: nothing is added.
struct PromptOptions {
  std::string Language{};           // report language to demand; empty: none chosen
  bool FollowDataLanguage = false;  // without Language: write in the data's language
  std::string SystemExtra{};        // operator instructions after every system message
  std::string UserExtra{};          // user instructions after every user message
  friend bool operator==(const PromptOptions&, const PromptOptions&) = default;
};

// The wait before the attempt after attempt index i (0-based).
using BackoffFunc = std::function<base::Duration(int attempt)>;

// The URL without user information, query and fragment. A text that does
// not parse as a URL with a host is cut at its first "?" or "#", and its
// user information (up to the last "@" before the first "/" after any
// "://") is dropped.
std::string RedactURL(std::string_view url);

class Client;

// A client for cfg: one trailing "/" of the base URL dropped, the key trimmed
// of white space, the default back-off set. Requests go through hc, or
// through the process-wide default HTTP client when hc is absent. Cannot fail;
// a base URL that cannot be used fails at the first call.
Client New(Config cfg, std::shared_ptr<const base::HTTPClient> hc = nullptr);

namespace internal {
struct callMessage;
struct ChatReply;
struct ChatAttempt;
struct ClientPeer;
}  // namespace internal

class Client {
 public:
  // Reads the JSON object cut out of a reply and stores what it found; an
  // error rejects the reply.
  using Parser = std::function<base::Expected<void>(std::string_view json)>;

  // The chat-completions URL: the base URL with one trailing "/" of its path
  // dropped and "/chat/completions" appended to the path (query and fragment
  // kept), or appended to the whole text when the base URL has no host.
  std::string Endpoint() const;

  // One probe call: the single user message
  // "Answer with the JSON object {\"ok\":true} only.", with the usual attempts
  // and without prompt options; the reply's content is not examined.
  base::Expected<void> Ping(const base::Context& ctx) const;

  // Stores the options; every later phase call applies them.
  void WithPrompts(PromptOptions options);
  // Called once per model call, before its first attempt, with the size of
  // the request body in bytes.
  void WithPayloadObserver(std::function<void(int64_t bytes)> observer);
  // Called once per model call after the attempt that succeeded, with the
  // reply's token counts, also when the phase then rejects the reply.
  void WithUsageObserver(std::function<void(const Usage&)> observer);
  // Called with the whole reply text when no JSON object can be cut out of it
  // or the phase's parser rejects it; never for transport or status errors.
  void WithRawObserver(std::function<void(std::string_view text)> observer);
  // Replaces the back-off between attempts (tests use short waits).
  void WithBackoff(BackoffFunc backoff);
  // Replaces the cap of a 2xx reply body, kMaxReplyBytes unless set.
  void WithReplyLimit(size_t bytes);

  // ---- Model phases: one method per phase, declared here and defined in the
  // phase's own source; each builds its messages (a builder error wrapped as
  // "llm: %w") and returns what callJSON returns.
  //
  // Each takes, last, the error texts of the earlier attempts (none on the
  // first) and sends them back to the model. A reply that fails the phase's
  // checks gives an error whose chain holds ErrInvalidOutput and whose text
  // is "llm: model output failed validation: " + the check's message; the
  // phase never repeats a call itself. No datasets: "llm: " + ErrNoDatasets.

  // The preparation brief of the visualization track. The reply must
  // inventory every column of every dataset exactly once and nothing else.
  base::Expected<::orvinta::llm::VizBrief> VizBrief(
      const base::Context& ctx, std::span<const DatasetRef> datasets,
      const std::vector<std::string>& prevErrors) const;

  // The identification of the data on the analysis track.
  base::Expected<::orvinta::llm::AnalysisBrief> AnalysisBrief(
      const base::Context& ctx, std::span<const DatasetRef> datasets,
      const std::vector<std::string>& prevErrors) const;

  // The computations to execute, each checked against its dataset's table
  // and column roles. brief may be null (sent as null). Each item's filter
  // comes back with its numbers normalised to doubles.
  base::Expected<::orvinta::llm::AnalysisPlan> AnalysisPlan(
      const base::Context& ctx, std::span<const DatasetRef> datasets,
      const ::orvinta::llm::AnalysisBrief* brief, const std::vector<std::string>& prevErrors) const;

  // The exploration against the executed registry (registryJSON: the array
  // Registry::JSON writes; empty for none). Every cited id must be a result
  // of it and every number a cited result's. A registry that cannot be read
  // fails before any call with "llm: registry JSON is corrupt: %w".
  base::Expected<::orvinta::llm::Findings> Findings(
      const base::Context& ctx, std::span<const DatasetRef> datasets,
      const ::orvinta::llm::AnalysisBrief* brief, std::string_view registryJSON,
      const std::vector<std::string>& prevErrors) const;

  // The page plan, parsed by plan::ParsePage and not judged further. pageCtx
  // may be null; its Analysis selects the analysis track. violations are the
  // validator's texts of a repair call (with pageCtx->PrevPage shown when
  // set). Serialising a context member fails with "llm: marshal <what>: %w".
  base::Expected<plan::Page> GeneratePage(const base::Context& ctx,
                                          std::span<const DatasetRef> datasets,
                                          const PageContext* pageCtx,
                                          const std::vector<std::string>& violations) const;

  // The short report plan that answers question from the first dataset: it
  // must read strictly (plan::ParseBrief), pass plan::ValidateBriefStructure
  // and bind (plan::BindBrief) to the first dataset's table. lang is the
  // report language the user chose, empty when none.
  base::Expected<plan::Brief> BriefPlan(const base::Context& ctx, std::string_view question,
                                        std::string_view lang, std::span<const DatasetRef> datasets,
                                        const std::vector<std::string>& prevErrors) const;

  // The datasets of a free text, in reply order. The whole text goes to the
  // model; prevErrors, the error texts of earlier attempts, go back to it so
  // that it can mend its reply. Errors: a blank text, before any call,
  // "llm: llm: empty response" (ErrEmptyResponse); transport and status
  // failures as callJSON gives them; a reply that fails its checks wraps
  // ErrInvalidOutput with the text that tells the model what to fix.
  base::Expected<std::vector<ExtractedDataset>> ExtractDatasets(
      const base::Context& ctx, std::string_view text,
      std::span<const std::string> prevErrors = {}) const;

 private:
  friend Client New(Config cfg, std::shared_ptr<const base::HTTPClient> hc);
  friend struct internal::ClientPeer;
  Client() = default;

  // The common phase path: the prompt options applied to messages, one model
  // call, the first JSON object cut out of the reply and handed to parse.
  // Errors: postChat's unchanged; a missing or unbalanced object and the
  // parser's error wrapped in ErrInvalidOutput (the raw observer sees the
  // reply text then).
  // A dataset block that cannot be written fails as "llm: %w".
  base::Expected<void> callJSON(const base::Context& ctx,
                                std::vector<internal::callMessage> messages,
                                const Parser& parse) const;
  // One model call with its attempts and back-off waits. The dataset blocks
  // are written straight into the request body, which is the only copy of
  // them during the exchange; the messages are released once it is built.
  base::Expected<internal::ChatReply> postChat(const base::Context& ctx,
                                               std::vector<internal::callMessage> messages) const;
  // One HTTP exchange with the request body.
  internal::ChatAttempt attemptChat(const base::Context& ctx, std::string_view body) const;

  Config cfg_;
  std::shared_ptr<const base::HTTPClient> hc_;
  BackoffFunc backoff_;
  PromptOptions prompts_;
  std::function<void(int64_t)> payloadObs_;
  std::function<void(const Usage&)> usageObs_;
  std::function<void(std::string_view)> rawObs_;
  size_t replyLimit_ = kMaxReplyBytes;
};

// The two messages of a page call, "system" then "user": the system message
// of the track (pageCtx->Analysis present: the analysis track), and the
// dataset block followed by what the context holds for that track, the
// violations of a repair call (with pageCtx->PrevPage when set) or the
// closing request. Errors: ErrNoDatasets, AppendDatasets's, and "marshal
// analysis brief: %w", "marshal findings: %w", "marshal results registry:
// %w", "marshal viz brief: %w", "marshal previous page: %w".
base::Expected<std::vector<Message>> BuildPageMessages(std::span<const DatasetRef> datasets,
                                                       const PageContext* pageCtx,
                                                       const std::vector<std::string>& violations);

}  // namespace orvinta::llm
