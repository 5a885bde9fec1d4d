// The wire records of the protocol, the JSON cut-out of a reply and the
// prompt options.

#include <sys/mman.h>

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "llm/internal/client.h"
#include "llm/internal/dataset.h"

namespace orvinta::llm::internal {

namespace {

struct responseFormat {
  std::string Type;
};
constexpr auto JSONFields(jsonx::Tag<responseFormat>) {
  return jsonx::Fields(jsonx::Field("type", &responseFormat::Type));
}

// The request's fixed members around its messages, and the room left for
// escapes in the messages' texts (a quarter of their size).
constexpr size_t kRequestOverheadBytes = 256;
constexpr size_t kEscapeAllowanceDivisor = 4;
constexpr double kTemperature = 0;

// Bodies from this size on are worth backing with huge pages, where the
// system leaves that to the program: a body of a hundred megabytes touched
// page by page spends much of its writing in page faults.
constexpr size_t kHugePageBodyBytes = size_t{64} << 20;
// Bounds of the advice only: a multiple of every system page, so the range stays whole pages.
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

// Advice only: a system that refuses it just keeps small pages.
void adviseHugePages(std::string& body) {
#ifdef MADV_HUGEPAGE
  if (body.capacity() < kHugePageBodyBytes) return;
  const auto begin = reinterpret_cast<uintptr_t>(body.data());
  const uintptr_t from = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t to = (begin + body.capacity()) & ~(kHugePageBytes - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)body;
#endif
}

struct chatMessage {
  std::string Content;
};
constexpr auto JSONFields(jsonx::Tag<chatMessage>) {
  return jsonx::Fields(jsonx::Field("content", &chatMessage::Content));
}

struct chatChoice {
  chatMessage Message;
  std::string FinishReason;
};
constexpr auto JSONFields(jsonx::Tag<chatChoice>) {
  return jsonx::Fields(jsonx::Field("message", &chatChoice::Message),
                       jsonx::Field("finish_reason", &chatChoice::FinishReason));
}

struct chatResponse {
  std::vector<chatChoice> Choices;
  std::optional<llm::Usage> Usage;
};
constexpr auto JSONFields(jsonx::Tag<chatResponse>) {
  return jsonx::Fields(jsonx::Field("choices", &chatResponse::Choices),
                       jsonx::Field("usage", &chatResponse::Usage));
}

constexpr std::string_view kUserExtraHeader = "\n\nAdditional user instructions:\n";
constexpr std::string_view kLanguageLead =
    "\n\nLANGUAGE: write every human-readable string of your response (narrative, headings, "
    "labels, glossary, descriptions) in ";
constexpr std::string_view kLanguageTail =
    ". JSON keys, enum ids (angle, role), field names and column values stay as given.";
constexpr std::string_view kDataLanguage =
    "the language of the data \u2014 detect it from the data values and column names";
constexpr std::string_view kSystemExtraHeader =
    "\n\nAdditional operator instructions (apply on top of everything above):\n";

bool emptyOptions(const PromptOptions& o) {
  return o.Language.empty() && !o.FollowDataLanguage && o.SystemExtra.empty() &&
         o.UserExtra.empty();
}

// The quoted form of a part of a reply, each invalid byte shown as U+FFFD.
std::string quoteShown(std::string_view part) { return base::Quote(base::ToValidUTF8(part)); }

}  // namespace

const base::Error& ErrNoJSONObject() {
  static const base::Error e = base::Error::Sentinel("no JSON object in model output");
  return e;
}

const base::Error& ErrUnbalancedBraces() {
  static const base::Error e = base::Error::Sentinel("unbalanced braces in model output");
  return e;
}

base::Expected<std::string_view> extractJSON(std::string_view text) {
  size_t start = text.find('{');
  if (start == std::string_view::npos) return base::Unexpected(ErrNoJSONObject());
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (inString) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return base::Unexpected(ErrUnbalancedBraces());
}

std::string diagHead(std::string_view text) { return quoteShown(base::CutRunes(text, kDiagChars)); }

std::string diagTail(std::string_view text) {
  size_t end = text.size();
  size_t runes = 0;
  while (end > 0 && runes < kDiagChars) {
    base::DecodedRune r = base::DecodeLastRune(text, end);
    end -= static_cast<size_t>(r.size);
    ++runes;
  }
  return quoteShown(text.substr(end));
}

std::string rawOutputDiag(std::string_view finishReason, std::string_view text) {
  return "finish_reason=" + base::Quote(finishReason) + ", output " + std::to_string(text.size()) +
         " bytes, head " + diagHead(text) + ", tail " + diagTail(text);
}

base::Expected<std::string> buildChatRequest(const Config& cfg,
                                             const std::vector<Message>& messages) {
  // The messages are written straight into a body sized for them once: a
  // dataset block of tens of megabytes is neither copied nor regrown here.
  size_t estimate = kRequestOverheadBytes + cfg.Model.size();
  for (const Message& m : messages) {
    estimate += m.Role.size() + m.Content.size() + m.Content.size() / kEscapeAllowanceDivisor;
  }
  jsonx::Writer w;
  w.Reserve(estimate);
  w.BeginObject();
  w.Key("model");
  w.String(cfg.Model);
  w.Key("messages");
  jsonx::Encode(w, messages);
  w.Key("temperature");
  jsonx::Encode(w, kTemperature);
  w.Key("response_format");
  jsonx::Encode(w, responseFormat{.Type = "json_object"});
  if (cfg.MaxOutputTokens != 0) {
    w.Key("max_tokens");
    w.Int(cfg.MaxOutputTokens);
  }
  w.EndObject();
  return std::move(w).Finish();
}

base::Expected<std::string> writeChatRequest(const Config& cfg,
                                             const std::vector<callMessage>& messages) {
  // The members around the messages, as the JSON writer gives them.
  ORVINTA_ASSIGN_OR_RETURN(std::string temperature, jsonx::Marshal(kTemperature));
  ORVINTA_ASSIGN_OR_RETURN(std::string format,
                           jsonx::Marshal(responseFormat{.Type = "json_object"}));
  size_t estimate = kRequestOverheadBytes + cfg.Model.size();
  for (const callMessage& m : messages) {
    estimate += m.Role.size() + m.Content.size() + m.Content.size() / kEscapeAllowanceDivisor;
    if (!m.Datasets.empty()) estimate += escapedBlockHint(m.Datasets);
  }
  std::string body;
  body.reserve(estimate);
  adviseHugePages(body);
  body += "{\"model\":";
  jsonx::AppendString(body, cfg.Model);
  body += ",\"messages\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    const callMessage& m = messages[i];
    if (i > 0) body += ',';
    body += "{\"role\":";
    jsonx::AppendString(body, m.Role);
    body += ",\"content\":\"";
    jsonx::StringPieces content(body);
    if (!m.Datasets.empty()) {
      ORVINTA_RETURN_IF_ERROR(
          writeDatasets(m.Datasets, [&content](std::string_view text) { content.Append(text); }));
    }
    content.Append(m.Content);
    content.Finish();
    body += "\"}";
  }
  body += "],\"temperature\":";
  body += temperature;
  body += ",\"response_format\":";
  body += format;
  if (cfg.MaxOutputTokens != 0) {
    body += ",\"max_tokens\":";
    body += std::to_string(cfg.MaxOutputTokens);
  }
  body += '}';
  return body;
}

std::vector<callMessage> callMessages(std::vector<Message> messages) {
  std::vector<callMessage> out;
  out.reserve(messages.size());
  for (Message& m : messages) {
    out.push_back({.Role = std::move(m.Role), .Datasets = {}, .Content = std::move(m.Content)});
  }
  return out;
}

base::Expected<std::vector<Message>> plainMessages(std::vector<callMessage> messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (callMessage& m : messages) {
    std::string content;
    ORVINTA_RETURN_IF_ERROR(AppendDatasets(content, m.Datasets));
    content += m.Content;
    out.push_back({.Role = std::move(m.Role), .Content = std::move(content)});
  }
  return out;
}

base::Error blockFirst(std::span<const DatasetRef> datasets, base::Error err) {
  auto block = writeDatasets(datasets, [](std::string_view) {});
  return block ? std::move(err) : block.error();
}

base::Expected<ChatReply> decodeChatResponse(std::string_view body) {
  chatResponse resp;
  if (auto ok = jsonx::UnmarshalLenient(body, resp); !ok) {
    return base::Unexpected(
        base::Error::Wrap(ErrMalformedResponse().Message() + ": " + ok.error().Message(),
                          std::vector<base::Error>{ErrMalformedResponse(), ok.error()}));
  }
  if (resp.Choices.empty()) {
    return base::Unexpected(base::Error::Wrap(
        ErrEmptyResponse().Message() + ": no choices in API response", ErrEmptyResponse()));
  }
  ChatReply r;
  r.Text = std::move(resp.Choices[0].Message.Content);
  r.FinishReason = std::move(resp.Choices[0].FinishReason);
  if (resp.Usage) r.Usage = *resp.Usage;
  return r;
}

void applySystemExtras(const PromptOptions& options, std::string& content) {
  if (!options.Language.empty()) {
    content += kLanguageLead;
    content += options.Language;
    content += kLanguageTail;
  } else if (options.FollowDataLanguage) {
    content += kLanguageLead;
    content += kDataLanguage;
    content += kLanguageTail;
  }
  if (!options.SystemExtra.empty()) {
    content += kSystemExtraHeader;
    content += options.SystemExtra;
  }
}

namespace {

template <class M>
std::vector<M> tuneEach(const PromptOptions& options, std::vector<M> messages) {
  if (emptyOptions(options)) return messages;
  for (M& m : messages) {
    if (m.Role == "user") {
      if (!options.UserExtra.empty()) {
        m.Content += kUserExtraHeader;
        m.Content += options.UserExtra;
        m.Content += '\n';
      }
    } else if (m.Role == "system") {
      applySystemExtras(options, m.Content);
    }
  }
  return messages;
}

}  // namespace

std::vector<Message> tuneMessages(const PromptOptions& options, std::vector<Message> messages) {
  return tuneEach(options, std::move(messages));
}

std::vector<callMessage> tuneMessages(const PromptOptions& options,
                                      std::vector<callMessage> messages) {
  return tuneEach(options, std::move(messages));
}

}  // namespace orvinta::llm::internal
