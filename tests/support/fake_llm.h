#pragma once

// A fake chat-completions service on 127.0.0.1 for every test that talks to
// a model: in-process (fakellm::Server) or as its own process (the fake_llm
// program, see fake_llm_main.cc).
//
// It records every request (method, path, headers, the body's exact bytes)
// and answers from a script: rules tried in the order they were added, each
// matching a substring of the request body or of its decoded message texts
// (or every request) and serving its replies in sequence. A reply can be a good envelope, any
// status with any body, a redirect, a delay, a reply held until the test releases it, a connection
// dropped before or during the reply, or a streamed body of any size. It counts the requests in
// flight.
//
//   fakellm::Server llm;
//   llm.On("visualization brief", {fakellm::Reply::Chat(R"({"charts":[]})")});
//   llm.Queue({fakellm::Reply::Status(503), fakellm::Reply::Chat("{}").WithUsage(10, 3)});
//   auto client = llm::New({.BaseURL = llm.BaseURL(), .APIKey = "k", .Model = "m"});
//   ...
//   EXPECT_EQ(llm.Requests()[0].Header("authorization"), "Bearer k");
//
// Control routes, not recorded: GET /__fake/requests (the records as a JSON
// array), POST /__fake/release (releases one held reply; ?all=1 every one).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvinta::fakellm {

// One scripted answer. Build one with a factory, adjust it with the With*
// and After/Held modifiers.
struct Reply {
  enum class Drop : uint8_t {
    kNone,
    kBeforeReply,   // the connection is shut before any byte of a reply
    kAfterHeaders,  // status and headers are sent, then the connection ends
  };

  int StatusCode = 200;
  std::string Body{};
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::chrono::milliseconds Delay{0};  // before the reply (the hold comes first)
  bool Hold = false;                   // wait for Release, ReleaseAll or Stop
  Drop DropMode = Drop::kNone;
  size_t StreamBytes = 0;  // > 0: a streamed envelope of exactly this many bytes

  // A good envelope: one choice with content and the finish reason.
  static Reply Chat(std::string_view content, std::string_view finishReason = "stop");
  // A good envelope with usage counts.
  static Reply ChatWithUsage(std::string_view content, int64_t prompt, int64_t completion);
  // {"id":"...","object":"chat.completion","choices":[]}.
  static Reply NoChoices();
  // Any status with any body.
  static Reply Status(int status, std::string body = "",
                      std::string contentType = "application/json");
  // A 200 reply with any body (not JSON, cut JSON, an error object...).
  static Reply Raw(std::string body, std::string contentType = "application/json");
  // A redirect to location (absolute, or a path on this server).
  static Reply Redirect(std::string location, int status = 307);
  static Reply DropConnection();
  static Reply DropAfterHeaders();
  // A 200 envelope whose content is filler, streamed, of exactly bytes bytes
  // (a bare filler when bytes is below the envelope's own size).
  static Reply Streamed(size_t bytes);

  Reply&& After(std::chrono::milliseconds delay) &&;
  Reply&& Held() &&;
  Reply&& WithHeader(std::string name, std::string value) &&;
};

// The JSON text of a good envelope (usage left out when absent).
struct Usage {
  int64_t Prompt = 0;
  int64_t Completion = 0;
};
std::string Envelope(std::string_view content, std::string_view finishReason = "stop",
                     std::optional<Usage> usage = std::nullopt);

// One recorded request.
struct Request {
  size_t Seq = 0;  // arrival order, from 0
  std::string Method{};
  std::string Path{};                                          // without the query
  std::string Target{};                                        // as sent
  std::vector<std::pair<std::string, std::string>> Headers{};  // in name order
  std::string Body{};

  // The value of the first header with this name, any letter case.
  std::optional<std::string> Header(std::string_view name) const;
  // The keys of a JSON object body in the order they were written; empty
  // for any other body.
  std::vector<std::string> BodyKeys() const;
  // The "role" and "content" of each element of the body's "messages".
  std::vector<std::pair<std::string, std::string>> Messages() const;
};

// A rule: replies for requests whose raw body, or one of whose decoded
// message contents, contains Match (every request when Match is empty), in
// order; once they are used up the last one repeats
// when RepeatLast is set, else the rule no longer matches.
struct Rule {
  std::string Match{};
  std::vector<Reply> Replies{};
  bool RepeatLast = true;
};

// A whole script: rules in order and the reply when none matches (500 with
// {"error":"fake_llm: no scripted reply"} unless set).
struct Script {
  std::vector<Rule> Rules{};
  std::optional<Reply> Default{};
};

// Reads a script from JSON:
//   {"rules":[{"match":"...","repeat_last":true,"replies":[<reply>,...]}],
//    "default":<reply>}
// where a reply is an object with any of "content" (a good envelope),
// "finish_reason", "usage" {"prompt_tokens","completion_tokens"},
// "no_choices" (true), "redirect" (a location), "stream_bytes", "body" (raw),
// "status", "content_type", "headers" {name: value}, "delay_ms", "hold"
// (true), "drop" ("before_reply" or "after_headers").
base::Expected<Script> ParseScript(std::string_view json);

class Server {
 public:
  // Binds 127.0.0.1 on a free port and serves at once.
  Server();
  explicit Server(Script script);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // URL() + "/v1": a base URL whose endpoint is /v1/chat/completions.
  std::string BaseURL() const;

  // Adds a rule after the existing ones.
  void On(std::string match, std::vector<Reply> replies, bool repeatLast = true);
  // A rule for every request.
  void Queue(std::vector<Reply> replies, bool repeatLast = true);
  void SetDefault(Reply reply);

  // Called with each request as it arrives (before its reply), on the
  // connection's thread.
  void OnRequest(std::function<void(const Request&)> observer);

  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests arrived; false at the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Requests being answered now, and the most at one time so far.
  int InFlight() const;
  int MaxInFlight() const;
  // Held replies waiting now.
  int Waiting() const;
  // Lets n held replies go (now or, when none waits yet, the next ones).
  void Release(size_t n = 1);
  // Lets every held reply go, now and later.
  void ReleaseAll();

  // Ends delays and holds, stops listening and joins every connection.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The records as a JSON array of {"seq","method","path","target","headers"
// (object),"body"}; one record alone with RecordJSON.
std::string RequestsJSON(const std::vector<Request>& requests);
std::string RecordJSON(const Request& r);

}  // namespace orvinta::fakellm
