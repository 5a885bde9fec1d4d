#include "mcpserver/jsonrpc.h"

#include "base/text.h"
#include "jsonx/token.h"

namespace orvinta::mcpserver {

namespace {

using jsonx::TokenKind;

bool isOpen(TokenKind k) { return k == TokenKind::kBeginObject || k == TokenKind::kBeginArray; }

// The envelope members, each allowed once.
enum Envelope : unsigned {
  kJSONRPC = 1,
  kID = 2,
  kMethod = 4,
  kParams = 8,
  kResult = 16,
  kError = 32
};

unsigned envelopeBit(std::string_view key) {
  if (key == "jsonrpc") return kJSONRPC;
  if (key == "id") return kID;
  if (key == "method") return kMethod;
  if (key == "params") return kParams;
  if (key == "result") return kResult;
  if (key == "error") return kError;
  return 0;
}

// Walks a message once; the first syntax error wins over every other fault,
// so the first invalid-request reason is only remembered until the end.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), tz_(text) {}

  std::expected<RPCMessage, RPCError> read() {
    auto first = tz_.Next();
    if (!first) return parseError(first.error().Message());
    if (first->kind == TokenKind::kEnd) return parseError("empty message");
    if (first->kind != TokenKind::kBeginObject) {
      if (auto ok = skipRest(*first); !ok) return parseError(ok.error());
      if (auto ok = expectEnd(); !ok) return parseError(ok.error());
      return std::unexpected(RPCError{kInvalidRequest,
                                      first->kind == TokenKind::kBeginArray
                                          ? "invalid request: batches are not supported"
                                          : "invalid request: a message must be a JSON object",
                                      {}});
    }
    for (;;) {
      auto t = tz_.Next();
      if (!t) return parseError(t.error().Message());
      if (t->kind == TokenKind::kEndObject) break;
      std::string key(jsonx::Tokenizer::Text(*t, scratch_));
      auto v = tz_.Next();
      if (!v) return parseError(v.error().Message());
      if (auto ok = member(key, *v); !ok) return parseError(ok.error());
    }
    if (auto ok = expectEnd(); !ok) return parseError(ok.error());
    if (invalid_) return std::unexpected(RPCError{kInvalidRequest, *invalid_, validID_});
    return classify();
  }

 private:
  std::unexpected<RPCError> parseError(std::string_view detail) {
    return std::unexpected(RPCError{kParseError, "parse error: " + std::string(detail), {}});
  }

  void refuse(std::string reason) {
    if (!invalid_) invalid_ = "invalid request: " + std::move(reason);
  }

  // Consumes the rest of the value that starts with t; the value's raw text.
  std::expected<std::string_view, std::string> skipRest(const jsonx::Token& t) {
    if (isOpen(t.kind)) {
      size_t depth = tz_.Depth() - 1;
      while (tz_.Depth() > depth) {
        auto n = tz_.Next();
        if (!n) return std::unexpected(n.error().Message());
      }
    }
    return text_.substr(t.offset, tz_.Position() - t.offset);
  }

  std::expected<void, std::string> expectEnd() {
    auto t = tz_.Next();
    if (!t) return std::unexpected(t.error().Message());
    if (t->kind != TokenKind::kEnd) return std::unexpected("unexpected value after the message");
    return {};
  }

  std::expected<void, std::string> member(const std::string& key, const jsonx::Token& v) {
    unsigned bit = envelopeBit(key);
    if (bit != 0 && (seen_ & bit) != 0) refuse("duplicate member " + base::Quote(key));
    seen_ |= bit;
    if (bit == kParams && v.kind == TokenKind::kBeginObject) {
      m_.paramsIsObject = true;
      for (;;) {
        auto k = tz_.Next();
        if (!k) return std::unexpected(k.error().Message());
        if (k->kind == TokenKind::kEndObject) break;
        RPCMember pm;
        pm.key = jsonx::Tokenizer::Text(*k, scratch_);
        auto pv = tz_.Next();
        if (!pv) return std::unexpected(pv.error().Message());
        auto raw = skipRest(*pv);
        if (!raw) return std::unexpected(raw.error());
        pm.value = *raw;
        if (m_.paramMembers.size() < kMaxParamMembers) {
          m_.paramMembers.push_back(std::move(pm));
        } else {
          refuse("\"params\" has more than " + std::to_string(kMaxParamMembers) + " members");
        }
      }
      m_.params = text_.substr(v.offset, tz_.Position() - v.offset);
      return {};
    }
    auto raw = skipRest(v);
    if (!raw) return std::unexpected(raw.error());
    switch (bit) {
      case kJSONRPC:
        if (v.kind != TokenKind::kString || jsonx::Tokenizer::Text(v, scratch_) != "2.0") {
          refuse("\"jsonrpc\" must be \"2.0\"");
        }
        break;
      case kID:
        if (v.kind == TokenKind::kString || v.kind == TokenKind::kNumber) {
          m_.id = *raw;
          validID_ = *raw;
        } else {
          refuse("\"id\" must be a string or a number");
        }
        break;
      case kMethod:
        if (v.kind == TokenKind::kString) {
          m_.method = jsonx::Tokenizer::Text(v, scratch_);
        } else {
          refuse("\"method\" must be a string");
        }
        break;
      case kParams:
        if (v.kind == TokenKind::kBeginArray) {
          m_.params = *raw;
        } else if (v.kind != TokenKind::kNull) {
          refuse("\"params\" must be an object or an array");
        }
        break;
      default:
        break;
    }
    return {};
  }

  std::expected<RPCMessage, RPCError> classify() {
    if ((seen_ & kJSONRPC) == 0) {
      return std::unexpected(
          RPCError{kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"", validID_});
    }
    if ((seen_ & kMethod) != 0) {
      m_.kind = (seen_ & kID) != 0 ? RPCKind::kRequest : RPCKind::kNotification;
      return std::move(m_);
    }
    if ((seen_ & kID) != 0 && (seen_ & (kResult | kError)) != 0) {
      m_.kind = RPCKind::kResponse;
      return std::move(m_);
    }
    return std::unexpected(
        RPCError{kInvalidRequest,
                 "invalid request: neither a request, a notification nor a response", validID_});
  }

  std::string_view text_;
  jsonx::Tokenizer tz_;
  std::string scratch_;
  RPCMessage m_;
  unsigned seen_ = 0;
  std::optional<std::string> invalid_;
  std::string_view validID_;
};

void writeEnvelope(jsonx::Writer& w, std::string_view id) {
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  if (id.empty()) {
    w.Null();
  } else {
    w.Raw(id);
  }
}

}  // namespace

std::expected<std::optional<std::string_view>, std::string> RPCMessage::Param(
    std::string_view key) const {
  std::optional<std::string_view> found;
  for (const RPCMember& m : paramMembers) {
    if (m.key != key) continue;
    if (found) return std::unexpected("duplicate member " + base::Quote(key) + " in params");
    found = m.value;
  }
  return found;
}

std::expected<RPCMessage, RPCError> readMessage(std::string_view text) {
  return Reader(text).read();
}

std::optional<std::string> stringValue(std::string_view raw) {
  jsonx::Tokenizer tz(raw);
  auto t = tz.Next();
  if (!t || t->kind != TokenKind::kString) return std::nullopt;
  std::string out;
  jsonx::Tokenizer::AppendText(out, *t);
  auto end = tz.Next();
  if (!end || end->kind != TokenKind::kEnd) return std::nullopt;
  return out;
}

std::string errorResponse(std::string_view id, int code, std::string_view message) {
  jsonx::Writer w;
  w.BeginObject();
  writeEnvelope(w, id);
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  auto out = std::move(w).Finish();
  return out ? std::move(*out) : std::string();
}

std::string resultResponse(std::string_view id,
                           const std::function<void(jsonx::Writer&)>& writeResult) {
  jsonx::Writer w({.treeKeys = jsonx::TreeKeys::kDocumentOrder});
  w.BeginObject();
  writeEnvelope(w, id);
  w.Key("result");
  writeResult(w);
  w.EndObject();
  auto out = std::move(w).Finish();
  if (!out) return errorResponse(id, kInternalError, "internal error: " + out.error().Message());
  return std::move(*out);
}

}  // namespace orvinta::mcpserver
