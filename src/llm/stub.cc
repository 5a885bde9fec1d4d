// Placeholder definitions so that callers link while the client is built.

#include "llm/llm.h"

namespace orvinta::llm {

namespace {
base::Error notYet() { return base::Error("llm: not implemented yet"); }
}  // namespace

const base::Error& ErrNetwork() {
  static const base::Error e = base::Error::Sentinel("llm: network error");
  return e;
}
const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::Sentinel("llm: timeout");
  return e;
}
const base::Error& ErrAuth() {
  static const base::Error e = base::Error::Sentinel("llm: authentication failed");
  return e;
}
const base::Error& ErrHTTPStatus() {
  static const base::Error e = base::Error::Sentinel("llm: unexpected HTTP status");
  return e;
}
const base::Error& ErrMalformedResponse() {
  static const base::Error e = base::Error::Sentinel("llm: malformed API response");
  return e;
}
const base::Error& ErrInvalidOutput() {
  static const base::Error e = base::Error::Sentinel("llm: model output failed validation");
  return e;
}
const base::Error& ErrEmptyResponse() {
  static const base::Error e = base::Error::Sentinel("llm: empty response");
  return e;
}
const base::Error& ErrNoDatasets() {
  static const base::Error e = base::Error::Sentinel("llm: no datasets to compose a page from");
  return e;
}

std::string RedactURL(std::string_view url) { return std::string(url); }

Client New(Config cfg, std::shared_ptr<const base::HTTPClient> hc) {
  Client c;
  c.cfg_ = std::move(cfg);
  c.hc_ = std::move(hc);
  return c;
}

std::string Client::Endpoint() const { return cfg_.BaseURL + "/chat/completions"; }
base::Expected<void> Client::Ping(const base::Context&) const { return base::Unexpected(notYet()); }
void Client::WithPrompts(PromptOptions options) { prompts_ = std::move(options); }
void Client::WithPayloadObserver(std::function<void(int64_t)> o) { payloadObs_ = std::move(o); }
void Client::WithUsageObserver(std::function<void(const Usage&)> o) { usageObs_ = std::move(o); }
void Client::WithRawObserver(std::function<void(std::string_view)> o) { rawObs_ = std::move(o); }
void Client::WithBackoff(BackoffFunc b) { backoff_ = std::move(b); }
void Client::WithReplyLimit(size_t bytes) { replyLimit_ = bytes; }

base::Expected<void> Client::callJSON(const base::Context&, std::vector<Message>,
                                      const Parser&) const {
  return base::Unexpected(notYet());
}

base::Expected<Resolved> Resolve() { return base::Unexpected(notYet()); }
base::Expected<FileSettings> ReadFileSettings() { return FileSettings{}; }
base::Expected<TotalBudgetSetting> TotalBudgetFromSources() { return TotalBudgetSetting{}; }

base::Expected<void> AppendDatasets(std::string&, std::span<const DatasetRef>) {
  return base::Unexpected(notYet());
}
base::Expected<int64_t> PromptDataSize(std::span<const DatasetRef>) { return 0; }
int64_t EstimateTokens(int64_t bytes) noexcept { return bytes <= 0 ? 0 : (bytes + 2) / 3; }
ContextWindow ContextLimit(std::string_view) { return {}; }
ContextFitResult ContextFit(std::string_view, int64_t bytes) {
  return ContextFitResult{.Tokens = EstimateTokens(bytes)};
}
std::string_view TrimUTF8(std::string_view text, size_t n) noexcept { return text.substr(0, n); }

}  // namespace orvinta::llm
