#include "support/fake_llm.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <thread>

#include <httplib.h>

#include "base/text.h"
#include "jsonx/jsonx.h"

namespace orvinta::fakellm {

namespace {

constexpr std::string_view kControlPrefix = "/__fake/";
constexpr std::string_view kStreamHead =
    R"({"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")";
constexpr std::string_view kStreamTail = R"("},"finish_reason":"stop"}]})";
constexpr size_t kStreamChunk = 64 * 1024;

// Runs every connection on its own thread, so held and delayed replies never
// starve other requests; finished threads are joined as new ones start.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (Worker& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Worker> threads_;
};

// Shuts the accepted socket of this connection, found by its two ports, so
// the client sees the connection end before any reply.
bool shutConnection(int localPort, int remotePort) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool done = false;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == localPort && ntohs(peer.sin_port) == remotePort) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      done = true;
      break;
    }
  }
  closedir(dir);
  return done;
}

// The byte at offset i of a streamed envelope of total bytes.
void streamSlice(size_t total, size_t offset, size_t length, std::string& out) {
  out.clear();
  const bool framed = total >= kStreamHead.size() + kStreamTail.size();
  const size_t tailStart = framed ? total - kStreamTail.size() : total;
  for (size_t i = offset; i < offset + length; ++i) {
    if (framed && i < kStreamHead.size()) {
      out.push_back(kStreamHead[i]);
    } else if (i >= tailStart) {
      out.push_back(kStreamTail[i - tailStart]);
    } else {
      out.push_back('x');
    }
  }
}

// ---- Script records ----

struct usageSpec {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
};
constexpr auto JSONFields(jsonx::Tag<usageSpec>) {
  return jsonx::Fields(jsonx::Field("prompt_tokens", &usageSpec::PromptTokens),
                       jsonx::Field("completion_tokens", &usageSpec::CompletionTokens));
}

struct replySpec {
  std::optional<std::string> Content;
  std::optional<std::string> FinishReason;
  std::optional<usageSpec> Usage;
  bool NoChoices = false;
  std::optional<std::string> Redirect;
  int64_t StreamBytes = 0;
  std::optional<std::string> Body;
  std::optional<int64_t> Status;
  std::optional<std::string> ContentType;
  std::map<std::string, std::string> Headers;
  int64_t DelayMs = 0;
  bool Hold = false;
  std::string Drop;
};
constexpr auto JSONFields(jsonx::Tag<replySpec>) {
  using jsonx::Field;
  return jsonx::Fields(
      Field("content", &replySpec::Content), Field("finish_reason", &replySpec::FinishReason),
      Field("usage", &replySpec::Usage), Field("no_choices", &replySpec::NoChoices),
      Field("redirect", &replySpec::Redirect), Field("stream_bytes", &replySpec::StreamBytes),
      Field("body", &replySpec::Body), Field("status", &replySpec::Status),
      Field("content_type", &replySpec::ContentType), Field("headers", &replySpec::Headers),
      Field("delay_ms", &replySpec::DelayMs), Field("hold", &replySpec::Hold),
      Field("drop", &replySpec::Drop));
}

struct ruleSpec {
  std::string Match;
  bool RepeatLast = true;
  std::vector<replySpec> Replies;
};
constexpr auto JSONFields(jsonx::Tag<ruleSpec>) {
  return jsonx::Fields(jsonx::Field("match", &ruleSpec::Match),
                       jsonx::Field("repeat_last", &ruleSpec::RepeatLast),
                       jsonx::Field("replies", &ruleSpec::Replies));
}

struct scriptSpec {
  std::vector<ruleSpec> Rules;
  std::optional<replySpec> Default;
};
constexpr auto JSONFields(jsonx::Tag<scriptSpec>) {
  return jsonx::Fields(jsonx::Field("rules", &scriptSpec::Rules),
                       jsonx::Field("default", &scriptSpec::Default));
}

base::Expected<Reply> replyOf(const replySpec& s) {
  Reply r;
  if (s.Content) {
    std::optional<Usage> usage;
    if (s.Usage) usage = Usage{s.Usage->PromptTokens, s.Usage->CompletionTokens};
    r = Reply::Raw(Envelope(*s.Content, s.FinishReason.value_or("stop"), usage));
  } else if (s.NoChoices) {
    r = Reply::NoChoices();
  } else if (s.Redirect) {
    r = Reply::Redirect(*s.Redirect, static_cast<int>(s.Status.value_or(307)));
  } else if (s.StreamBytes > 0) {
    r = Reply::Streamed(static_cast<size_t>(s.StreamBytes));
  } else {
    r = Reply::Status(200, s.Body.value_or(""));
  }
  if (s.Status && !s.Redirect) r.StatusCode = static_cast<int>(*s.Status);
  if (s.ContentType) r.ContentType = *s.ContentType;
  for (const auto& [k, v] : s.Headers) r.Headers.emplace_back(k, v);
  r.Delay = std::chrono::milliseconds(s.DelayMs);
  r.Hold = s.Hold;
  if (s.Drop == "before_reply") {
    r.DropMode = Reply::Drop::kBeforeReply;
  } else if (s.Drop == "after_headers") {
    r.DropMode = Reply::Drop::kAfterHeaders;
  } else if (!s.Drop.empty()) {
    return base::Unexpected("fake_llm: unknown drop " + base::Quote(s.Drop) +
                            " (want before_reply or after_headers)");
  }
  return r;
}

}  // namespace

// ---- Replies ----

std::string Envelope(std::string_view content, std::string_view finishReason,
                     std::optional<Usage> usage) {
  jsonx::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String("chatcmpl-fake");
  w.Key("object");
  w.String("chat.completion");
  w.Key("model");
  w.String("fake");
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("index");
  w.Int(0);
  w.Key("message");
  w.BeginObject();
  w.Key("role");
  w.String("assistant");
  w.Key("content");
  w.String(content);
  w.EndObject();
  w.Key("finish_reason");
  w.String(finishReason);
  w.EndObject();
  w.EndArray();
  if (usage) {
    w.Key("usage");
    w.BeginObject();
    w.Key("prompt_tokens");
    w.Int(usage->Prompt);
    w.Key("completion_tokens");
    w.Int(usage->Completion);
    w.Key("total_tokens");
    w.Int(usage->Prompt + usage->Completion);
    w.EndObject();
  }
  w.EndObject();
  return std::move(w).Finish().value_or(std::string());
}

Reply Reply::Chat(std::string_view content, std::string_view finishReason) {
  return Raw(Envelope(content, finishReason));
}

Reply Reply::ChatWithUsage(std::string_view content, int64_t prompt, int64_t completion) {
  return Raw(Envelope(content, "stop", Usage{prompt, completion}));
}

Reply Reply::NoChoices() {
  return Raw(R"({"id":"chatcmpl-fake","object":"chat.completion","choices":[]})");
}

Reply Reply::Status(int status, std::string body, std::string contentType) {
  Reply r;
  r.StatusCode = status;
  r.Body = std::move(body);
  r.ContentType = std::move(contentType);
  return r;
}

Reply Reply::Raw(std::string body, std::string contentType) {
  return Status(200, std::move(body), std::move(contentType));
}

Reply Reply::Redirect(std::string location, int status) {
  Reply r = Status(status);
  r.Headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::DropConnection() {
  Reply r;
  r.DropMode = Drop::kBeforeReply;
  return r;
}

Reply Reply::DropAfterHeaders() {
  Reply r;
  r.DropMode = Drop::kAfterHeaders;
  return r;
}

Reply Reply::Streamed(size_t bytes) {
  Reply r;
  r.StreamBytes = bytes;
  return r;
}

Reply&& Reply::After(std::chrono::milliseconds delay) && {
  Delay = delay;
  return std::move(*this);
}

Reply&& Reply::Held() && {
  Hold = true;
  return std::move(*this);
}

Reply&& Reply::WithHeader(std::string name, std::string value) && {
  Headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// ---- Requests ----

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::BodyKeys() const {
  std::vector<std::string> keys;
  jsonx::Tokenizer tz(Body);
  auto first = tz.Next();
  if (!first || first->kind != jsonx::TokenKind::kBeginObject) return {};
  std::string scratch;
  for (;;) {
    auto t = tz.Next();
    if (!t) return {};
    if (t->kind == jsonx::TokenKind::kKey && tz.Depth() == 1) {
      keys.emplace_back(jsonx::Tokenizer::Text(*t, scratch));
    }
    if (t->kind == jsonx::TokenKind::kEndObject && tz.Depth() == 0) break;
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> Request::Messages() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto v = jsonx::Parse(Body);
  if (!v) return out;
  auto messages = v->Find("messages");
  if (!messages) return out;
  for (const jsonx::Value& m : messages->Elements()) {
    auto role = m.Find("role");
    auto content = m.Find("content");
    out.emplace_back(role ? std::string(role->String()) : std::string(),
                     content ? std::string(content->String()) : std::string());
  }
  return out;
}

std::string RecordJSON(const Request& r) {
  jsonx::Writer w;
  w.BeginObject();
  w.Key("seq");
  w.Uint(r.Seq);
  w.Key("method");
  w.String(r.Method);
  w.Key("path");
  w.String(r.Path);
  w.Key("target");
  w.String(r.Target);
  w.Key("headers");
  w.BeginObject();
  for (const auto& [k, v] : r.Headers) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  w.Key("body");
  w.String(r.Body);
  w.EndObject();
  return std::move(w).Finish().value_or(std::string());
}

std::string RequestsJSON(const std::vector<Request>& requests) {
  std::string out = "[";
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) out += ',';
    out += RecordJSON(requests[i]);
  }
  out += ']';
  return out;
}

base::Expected<Script> ParseScript(std::string_view json) {
  scriptSpec spec;
  if (auto ok = jsonx::Unmarshal(json, spec); !ok) {
    return base::Unexpected(base::WithPrefix("fake_llm: script: ", ok.error()));
  }
  Script s;
  for (const ruleSpec& rs : spec.Rules) {
    Rule rule{.Match = rs.Match, .Replies = {}, .RepeatLast = rs.RepeatLast};
    for (const replySpec& r : rs.Replies) {
      ORVINTA_ASSIGN_OR_RETURN(Reply reply, replyOf(r));
      rule.Replies.push_back(std::move(reply));
    }
    s.Rules.push_back(std::move(rule));
  }
  if (spec.Default) {
    ORVINTA_ASSIGN_OR_RETURN(Reply reply, replyOf(*spec.Default));
    s.Default = std::move(reply);
  }
  return s;
}

// ---- Server ----

struct Server::Impl {
  struct LiveRule {
    Rule rule;
    size_t next = 0;
  };

  httplib::Server http;
  std::thread listener;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<LiveRule> rules;
  Reply fallback = Reply::Status(500, R"({"error":"fake_llm: no scripted reply"})");
  std::vector<Request> requests;
  std::function<void(const Request&)> observer;
  int inFlight = 0;
  int maxInFlight = 0;
  int waiting = 0;
  size_t releases = 0;
  bool releaseAll = false;
  bool stopping = false;
  bool stopped = false;

  // The first rule with a reply for a request whose raw body or decoded
  // message texts hold its match.
  Reply pick(const std::string& body, const std::string& texts) {
    for (LiveRule& lr : rules) {
      const std::string& m = lr.rule.Match;
      if (!m.empty() && body.find(m) == std::string::npos && texts.find(m) == std::string::npos) {
        continue;
      }
      if (lr.rule.Replies.empty()) continue;
      if (lr.next < lr.rule.Replies.size()) return lr.rule.Replies[lr.next++];
      if (lr.rule.RepeatLast) return lr.rule.Replies.back();
    }
    return fallback;
  }

  // Waits for d or until the server stops.
  void sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [this] { return stopping; });
  }

  void hold() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [this] { return stopping || releaseAll || releases > 0; });
    if (!stopping && !releaseAll) --releases;
    --waiting;
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    std::string_view what = std::string_view(req.path).substr(kControlPrefix.size());
    if (what == "requests") {
      std::lock_guard lock(mu);
      res.set_content(RequestsJSON(requests), "application/json");
    } else if (what == "release") {
      {
        std::lock_guard lock(mu);
        if (req.has_param("all")) {
          releaseAll = true;
        } else {
          ++releases;
        }
      }
      cv.notify_all();
      res.set_content("{}", "application/json");
    } else {
      res.status = 404;
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (std::string_view(req.path).starts_with(kControlPrefix)) {
      control(req, res);
      return;
    }
    Request rec;
    rec.Method = req.method;
    rec.Path = req.path;
    rec.Target = req.target;
    for (const auto& [k, v] : req.headers) {
      // The library adds these from the connection; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.Headers.emplace_back(k, v);
    }
    rec.Body = req.body;
    std::string texts;
    for (const auto& [role, content] : rec.Messages()) {
      texts += content;
      texts += '\n';
    }
    Reply reply;
    std::function<void(const Request&)> obs;
    {
      std::lock_guard lock(mu);
      rec.Seq = requests.size();
      requests.push_back(rec);
      reply = pick(rec.Body, texts);
      ++inFlight;
      maxInFlight = std::max(maxInFlight, inFlight);
      obs = observer;
    }
    cv.notify_all();
    if (obs) obs(rec);

    if (reply.Hold) hold();
    if (reply.Delay.count() > 0) sleepFor(reply.Delay);
    answer(req, res, reply);
    {
      std::lock_guard lock(mu);
      --inFlight;
    }
    cv.notify_all();
  }

  void answer(const httplib::Request& req, httplib::Response& res, const Reply& reply) {
    if (reply.DropMode == Reply::Drop::kBeforeReply) {
      shutConnection(req.local_port, req.remote_port);
      res.status = 500;
      return;
    }
    res.status = reply.StatusCode;
    for (const auto& [k, v] : reply.Headers) res.set_header(k, v);
    if (reply.DropMode == Reply::Drop::kAfterHeaders) {
      res.set_content_provider(1024, reply.ContentType,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (reply.StreamBytes > 0) {
      const size_t total = reply.StreamBytes;
      res.set_content_provider(total, reply.ContentType,
                               [total](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string chunk;
                                 streamSlice(total, offset, std::min(length, kStreamChunk), chunk);
                                 return sink.write(chunk.data(), chunk.size());
                               });
      return;
    }
    if (!reply.Body.empty()) res.set_content(reply.Body, reply.ContentType);
  }
};

Server::Server() : Server(Script{}) {}

Server::Server(Script script) : impl_(std::make_unique<Impl>()) {
  // A dropped connection makes later writes on it fail; they must not end
  // the process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  for (Rule& r : script.Rules) impl_->rules.push_back({std::move(r), 0});
  if (script.Default) impl_->fallback = std::move(*script.Default);

  httplib::Server& http = impl_->http;
  http.new_task_queue = [] { return new ThreadPerConnection(); };
  http.set_keep_alive_max_count(1);
  http.set_read_timeout(std::chrono::seconds(5));
  http.set_payload_max_length(size_t{256} << 20);
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Delete(".*", handler);
  port_ = http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake_llm: cannot bind 127.0.0.1\n");
    std::abort();
  }
  impl_->listener = std::thread([impl = impl_.get()] { impl->http.listen_after_bind(); });
  // stop() only ends a server that has begun listening.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Server::~Server() { Stop(); }

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Server::BaseURL() const { return URL() + "/v1"; }

void Server::On(std::string match, std::vector<Reply> replies, bool repeatLast) {
  std::lock_guard lock(impl_->mu);
  impl_->rules.push_back(
      {Rule{.Match = std::move(match), .Replies = std::move(replies), .RepeatLast = repeatLast},
       0});
}

void Server::Queue(std::vector<Reply> replies, bool repeatLast) {
  On("", std::move(replies), repeatLast);
}

void Server::SetDefault(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

void Server::OnRequest(std::function<void(const Request&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

int Server::InFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inFlight;
}

int Server::MaxInFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->maxInFlight;
}

int Server::Waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiting;
}

void Server::Release(size_t n) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->releases += n;
  }
  impl_->cv.notify_all();
}

void Server::ReleaseAll() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->releaseAll = true;
  }
  impl_->cv.notify_all();
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->http.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace orvinta::fakellm
