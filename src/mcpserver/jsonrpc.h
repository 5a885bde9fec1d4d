#pragma once

// JSON-RPC 2.0 messages as MCP carries them: one JSON object per message
// (batches are refused), read in one pass of the project's tokenizer.
//
// The reader keeps views into the message text: the raw id, the raw params
// and the raw value of each member of params, so that a tool call's
// arguments reach the tool exactly as the client wrote them (a key repeated
// inside them included). The text must outlive the message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/writer.h"

namespace orvinta::mcpserver {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Server-defined codes: a refusal of the transport or a busy server, and a
// session that does not exist.
inline constexpr int kServerError = -32000;
inline constexpr int kSessionNotFound = -32001;

// Members of params kept; a message with more is refused.
inline constexpr size_t kMaxParamMembers = 256;

enum class RPCKind : uint8_t { kRequest, kNotification, kResponse };

struct RPCMember {
  std::string key;         // decoded
  std::string_view value;  // the raw JSON text of the value
};

struct RPCMessage {
  RPCKind kind = RPCKind::kNotification;
  // The raw JSON of the id (a string literal with its quotes, or a number);
  // empty for a notification.
  std::string_view id;
  // Decoded; empty for a response.
  std::string method;
  // The raw JSON of params; empty when absent or null.
  std::string_view params;
  bool paramsIsObject = false;
  // The members of params when it is an object, in document order, a
  // repeated key kept as often as it appears.
  std::vector<RPCMember> paramMembers;

  // The raw value of the params member key: nothing when absent; an error
  // text when the key appears more than once.
  std::expected<std::optional<std::string_view>, std::string> Param(std::string_view key) const;
};

struct RPCError {
  int code = kInvalidRequest;
  std::string message;
  // The raw id when the message had a valid one, else empty (written as
  // null).
  std::string_view id;
};

// Reads one message. Errors: kParseError for text that is not exactly one
// JSON value; kInvalidRequest for a value that is not an object, an array
// (batches are not supported), "jsonrpc" other than "2.0", a repeated
// envelope member, an id that is neither a string nor a number, a method
// that is not a string, params that are neither an object nor an array, or
// an object that is neither a request, a notification nor a response, or
// params with more than kMaxParamMembers members.
std::expected<RPCMessage, RPCError> readMessage(std::string_view text);

// The decoded text of a raw JSON string literal; nothing for any other value.
std::optional<std::string> stringValue(std::string_view raw);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":code,"message":message}}; an
// empty id is written as null.
std::string errorResponse(std::string_view id, int code, std::string_view message);

// {"jsonrpc":"2.0","id":<id>,"result":<what writeResult writes>}, trees
// written with their members in document order. A writer error becomes an
// internal-error response.
std::string resultResponse(std::string_view id,
                           const std::function<void(jsonx::Writer&)>& writeResult);

}  // namespace orvinta::mcpserver
