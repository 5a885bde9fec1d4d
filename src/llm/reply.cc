// The wire records of the protocol, the JSON cut-out of a reply and the
// prompt options.

#include <optional>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "llm/internal/client.h"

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

std::vector<Message> tuneMessages(const PromptOptions& options, std::vector<Message> messages) {
  if (emptyOptions(options)) return messages;
  for (Message& m : messages) {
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

}  // namespace orvinta::llm::internal
