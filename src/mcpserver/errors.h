#pragma once

// The stable error codes of the MCP tool and its error value.
//
// Every failure of a tool call reaches the caller as one Code and a message.
// An Error converts to a base::Error that carries it as its payload, so it
// travels through Expected results and wrapping like any other error and is
// recovered with AsToolError anywhere in a chain, its code unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace orvinta::mcpserver {

enum class Code : uint8_t {
  kInvalidParams,        // arguments not JSON or not decodable, a parameter rule, a bad URL
  kUnsupportedFormat,    // source.format is not a known format
  kForbidden,            // a source the transport or the token may not use
  kSourceNotFound,       // a path source that cannot be read
  kSourceFetchFailed,    // a URL source that cannot be fetched or answers other than 200
  kSourceTooLarge,       // a URL source over the fetch size limit
  kCancelled,            // the call was cancelled
  kParseFailed,          // the run ended with exit code 2
  kLLMAuth,              // exit code 3 with the model's authentication failure
  kLLMConfig,            // any other exit code 3
  kLLMTimeout,           // exit code 4 with the model's timeout
  kLLMFailed,            // any other exit code 4
  kArtifactWriteFailed,  // exit code 5
  kInternal,             // any other failure
  kHTMLInlineTooLarge,   // include_html over the inline limit
};

// The code's stable text: "invalid_params", "unsupported_format", ...
std::string_view CodeName(Code code) noexcept;

// The tool's error value.
struct [[nodiscard]] Error {
  ::orvinta::mcpserver::Code Code = ::orvinta::mcpserver::Code::kInternal;
  std::string Message;
  std::optional<base::Error> Cause;

  // "code: message", or "code: message: cause" when there is a cause.
  std::string Text() const;
  // The cause, or nullptr.
  const base::Error* Unwrap() const noexcept { return Cause ? &*Cause : nullptr; }

  // The error as a base::Error: its message is Text(), its payload this
  // record and its one wrapped cause Cause, so that tests for sentinels
  // reach into the cause.
  operator base::Error() const;  // NOLINT(google-explicit-constructor)
};

// The first Error in err's chain, or nullptr. The pointer lives as long as
// err or a copy of it.
inline const Error* AsToolError(const base::Error& err) noexcept { return err.As<Error>(); }

// An Error with the formatted message and no cause.
template <class... A>
Error errf(Code code, fmt::format_string<A...> format, A&&... args) {
  return Error{code, fmt::format(format, std::forward<A>(args)...), std::nullopt};
}

// An Error with the formatted message that keeps cause.
template <class... A>
Error errCause(Code code, base::Error cause, fmt::format_string<A...> format, A&&... args) {
  return Error{code, fmt::format(format, std::forward<A>(args)...), std::move(cause)};
}

}  // namespace orvinta::mcpserver
