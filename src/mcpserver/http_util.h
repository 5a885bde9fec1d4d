#pragma once

// Small HTTP pieces shared by the transport and the artifact store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcpserver/http_message.h"

namespace orvinta::mcpserver {

// The body of every 404 reply, from the transport and the artifact store alike.
inline constexpr std::string_view kNotFound = "404 page not found\n";

// A plain-text error reply: the status, "text/plain; charset=utf-8",
// content sniffing disabled, and body as it is.
void plainError(HTTPResponse& res, int status, std::string_view body);

// The IMF-fixdate form of a Unix time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(int64_t unixSeconds);

// A date in any of the three HTTP forms (IMF-fixdate, RFC 850 with a
// two-digit year, asctime), as Unix seconds; nothing for anything else.
std::optional<int64_t> parseHTTPDate(std::string_view s);

}  // namespace orvinta::mcpserver
