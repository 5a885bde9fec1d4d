#include "mcpserver/tool.h"

#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "jsonx/token.h"
#include "llm/client.h"
#include "report/errors.h"

namespace orvinta::mcpserver {

namespace {

// No error when text is exactly one JSON value; otherwise the tokenizer's
// description of what is wrong.
base::Expected<void> oneJSONValue(std::string_view text) {
  jsonx::Tokenizer tz(text);
  size_t values = 0;
  for (;;) {
    auto t = tz.Next();
    if (!t) return base::Unexpected(t.error());
    if (t->kind == jsonx::TokenKind::kEnd) break;
    if (tz.Depth() != 0) continue;
    if (++values > 1) {
      return base::Unexpected("unexpected trailing value at byte " + std::to_string(t->offset));
    }
  }
  if (values == 0) return base::Unexpected("EOF");
  return {};
}

jsonx::Value errorObject(const Error& e, const toolResult* result) {
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("error");
  b.BeginObject();
  b.Key("code");
  b.String(CodeName(e.Code));
  b.Key("message");
  b.String(e.Message);
  b.EndObject();
  if (result != nullptr) {
    b.Key("result");
    b.Append(result->Structured());
  }
  b.EndObject();
  return std::move(b).Finish();
}

}  // namespace

base::Expected<toolParams> readArguments(std::string_view arguments, bool allowMetaPath) {
  if (base::TrimSpace(arguments).empty()) arguments = "null";
  if (auto ok = oneJSONValue(arguments); !ok) {
    return base::Unexpected(
        errf(Code::kInvalidParams, "arguments are not JSON: {}", ok.error().Message()));
  }
  return decodeParams(arguments, allowMetaPath);
}

std::string toolResult::json() const {
  // The record holds only texts and integers: writing cannot fail.
  auto text = jsonx::MarshalIndent(*this);
  return text ? std::move(*text) : std::string("{}");
}

jsonx::Value toolResult::Structured() const {
  auto text = jsonx::Marshal(*this);
  if (!text) return jsonx::Value();
  auto v = jsonx::Parse(std::move(*text));
  return v ? std::move(*v) : jsonx::Value();
}

std::string fileURI(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return "file://" + base::EscapeURLPath(p);
}

Error mapRunError(const base::Error& err) {
  if (const Error* e = AsToolError(err)) return *e;
  if (err.Is(base::ErrCanceled())) return errCause(Code::kCancelled, err, "run cancelled");
  Code code = Code::kInternal;
  switch (report::ExitCodeOf(err)) {
    case report::kExitInput:
      code = Code::kParseFailed;
      break;
    case report::kExitLLMConfig:
      code = err.Is(llm::ErrAuth()) ? Code::kLLMAuth : Code::kLLMConfig;
      break;
    case report::kExitLLMFailed:
      code = err.Is(llm::ErrTimeout()) ? Code::kLLMTimeout : Code::kLLMFailed;
      break;
    case report::kExitWrite:
      code = Code::kArtifactWriteFailed;
      break;
    default:
      break;
  }
  return errCause(code, err, "{}", err.Message());
}

ToolResult errorResult(const base::Error& err) {
  Error e = mapRunError(err);
  ToolResult r;
  r.text.push_back(e.Text());
  r.structured = errorObject(e, nullptr);
  r.isError = true;
  return r;
}

ToolResult errorResultWithResult(const base::Error& err, const toolResult& result) {
  Error e = mapRunError(err);
  ToolResult r;
  r.text.push_back(e.Text());
  bool named = !result.RunID.empty() || result.Report.has_value();
  r.structured = errorObject(e, named ? &result : nullptr);
  r.isError = true;
  return r;
}

ToolResult finishedCall(const toolResult& result, std::string page, bool includeHTML,
                        int64_t inlineLimit) {
  if (includeHTML && static_cast<int64_t>(page.size()) > inlineLimit) {
    return errorResultWithResult(
        errf(Code::kHTMLInlineTooLarge,
             "report HTML is {} bytes, over the inline limit of {} \u2014 use the report URI "
             "instead",
             page.size(), inlineLimit),
        result);
  }
  ToolResult r;
  r.text.push_back(result.json());
  if (includeHTML) r.text.push_back(std::move(page));
  r.structured = result.Structured();
  return r;
}

runSlots::runSlots(int places) : places_(places < 1 ? 1 : places) {}

base::Expected<void> runSlots::Acquire(const base::Context& ctx) {
  auto me = std::make_shared<waiter>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty() && inUse_ < places_) {
      ++inUse_;
      return {};
    }
    queue_.push_back(me);
  }
  // A cancellation wakes this waiter at once. The callback may run right
  // here, or from inside ctx.Err(), so the lock is never held while either
  // is called; it takes the lock itself, so the wake cannot fall between
  // the waiter's check and its wait.
  base::Context::Registration onCancel = ctx.OnCancel([this, me] {
    std::lock_guard<std::mutex> lock(mu_);
    me->woken = true;
    cv_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, kSlotPollInterval, [&] { return me->granted || me->woken; });
      if (me->granted) return {};
    }
    if (auto err = ctx.Err()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (me->granted) return {};
      std::erase(queue_, me);
      return base::Unexpected(*err);
    }
  }
}

void runSlots::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!queue_.empty()) {
    // The place passes straight to the first waiter: inUse_ stays.
    queue_.front()->granted = true;
    queue_.pop_front();
    cv_.notify_all();
    return;
  }
  if (inUse_ > 0) --inUse_;
}

int runSlots::InUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inUse_;
}

int runSlots::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(queue_.size());
}

}  // namespace orvinta::mcpserver
