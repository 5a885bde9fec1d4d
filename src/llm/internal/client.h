#pragma once

// Package-internal parts of the chat client, shared by its sources, the model
// phases and the tests.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/url.h"
#include "llm/client.h"
#include "llm/dataset.h"

namespace orvinta::llm::internal {

// The two fixed errors of the JSON cut-out.
const base::Error& ErrNoJSONObject();      // "no JSON object in model output"
const base::Error& ErrUnbalancedBraces();  // "unbalanced braces in model output"

// The first JSON object of a reply text, from its first "{" through the "}"
// that closes it, braces inside strings not counted; a view into text.
base::Expected<std::string_view> extractJSON(std::string_view text);

// Characters of a reply shown at each end by rawOutputDiag.
inline constexpr size_t kDiagChars = 200;

// "finish_reason=%q, output %d bytes, head %s, tail %s": the finish reason,
// the text's length and its first and last kDiagChars characters quoted
// (invalid bytes shown as U+FFFD).
std::string rawOutputDiag(std::string_view finishReason, std::string_view text);
std::string diagHead(std::string_view text);
std::string diagTail(std::string_view text);

// The request body: model, messages, temperature 0, the JSON-object response
// format and, when above 0, max_tokens; compact JSON.
base::Expected<std::string> buildChatRequest(const Config& cfg,
                                             const std::vector<Message>& messages);

// One message of a model call as the request body holds it: its content is
// the dataset block of Datasets (none when empty) followed by Content. The
// phases build this form so that the block, the bulk of every request, is
// written once, straight into the body. Datasets must outlive the call.
struct callMessage {
  std::string Role{};
  std::span<const DatasetRef> Datasets{};
  std::string Content{};
};

// The messages without dataset blocks.
std::vector<callMessage> callMessages(std::vector<Message> messages);

// The plain messages: each content with its dataset block written out.
// Errors: AppendDatasets's.
base::Expected<std::vector<Message>> plainMessages(std::vector<callMessage> messages);

// The error of a message builder whose own part failed with err: the error
// of the dataset block when that fails too, since the block comes first in
// the content, else err.
base::Error blockFirst(std::span<const DatasetRef> datasets, base::Error err);

// The body buildChatRequest gives for plainMessages(messages), written in
// one pass into a string sized up front (escapedBlockHint): each dataset
// block streamed through the JSON-string escaping, never held as a message.
// Errors: the dataset block's (AppendDatasets).
base::Expected<std::string> writeChatRequest(const Config& cfg,
                                             const std::vector<callMessage>& messages);

// What a 2xx reply body yields.
struct ChatReply {
  std::string Text{};          // the first choice's message content
  std::string FinishReason{};  // its "finish_reason"
  llm::Usage Usage;
};

// The outcome of one HTTP exchange.
struct ChatAttempt {
  base::Expected<ChatReply> Result;
  bool Retryable = false;
};

// Reads the first JSON value of a 2xx body leniently. Errors:
// "llm: malformed API response: %w" (ErrMalformedResponse) and
// "llm: empty response: no choices in API response" (ErrEmptyResponse).
base::Expected<ChatReply> decodeChatResponse(std::string_view body);

// The options' additions to one system message's content, in place.
void applySystemExtras(const PromptOptions& options, std::string& content);
// The messages with the options applied by role; unchanged when every option
// is empty.
std::vector<Message> tuneMessages(const PromptOptions& options, std::vector<Message> messages);
std::vector<callMessage> tuneMessages(const PromptOptions& options,
                                      std::vector<callMessage> messages);

// The chat-completions URL of a base URL.
std::string endpointOf(std::string_view baseURL);

// Every URL-like run of text ("http" or "https", "://", then anything up to
// white space, a quote, "<" or ">") written out without user information,
// query and fragment, trailing punctuation kept after it; a run that does
// not parse as a URL with a host becomes "[unparsable-url]".
std::string scrubURLs(std::string_view text);

// The scrubbed form of a transport error: the endpoint and the request URL
// (also as printed with its password masked) replaced by their redacted
// forms, then scrubURLs. The result's text is the scrubbed text and it wraps
// err, so context errors stay recognisable.
base::Error redactErr(std::string_view endpoint, const base::Error& err,
                      const base::URL* requestURL);

// False when a transport failure will not get better by trying again: its
// URLError cause names an unsupported scheme, a certificate or TLS failure,
// or a redirect loop.
bool retryableTransport(const base::Error& err);

// 500 ms * 2^attempt (0 from attempt 64), halved, plus a uniform random part
// of up to the whole; from the process-wide pseudo-random source.
base::Duration defaultBackoff(int attempt);

// True when ctx has no deadline, or wait plus kRetryMargin is strictly less
// than the time left before it.
bool fitsDeadline(const base::Context& ctx, base::Duration wait);

// Test access to the client's private steps.
struct ClientPeer {
  static base::Expected<void> CallJSON(const Client& c, const base::Context& ctx,
                                       std::vector<Message> messages, const Client::Parser& p) {
    return c.callJSON(ctx, callMessages(std::move(messages)), p);
  }
  static auto PostChat(const Client& c, const base::Context& ctx,
                       const std::vector<Message>& messages) {
    return c.postChat(ctx, callMessages(messages));
  }
};

}  // namespace orvinta::llm::internal
