#pragma once

// The standard input/output transport: one JSON-RPC message per line in,
// one per line out.

#include <cstddef>

#include "base/context.h"
#include "base/error.h"
#include "mcpserver/protocol.h"

namespace orvinta::mcpserver {

// The longest message line read; a longer one is skipped to its end and
// answered with a parse error.
inline constexpr size_t kMaxStdioMessageBytes = 64 << 20;

// Serves server over the file descriptors in and out until in ends or ctx is
// cancelled. At the end of the input the calls still running are finished
// and answered; when ctx is cancelled they are cancelled (their contexts
// derive from ctx) and answered before it returns. Lines are separated by
// line feeds; a carriage return before one and blank lines are ignored.
// Writing to a closed output does not raise SIGPIPE (the signal is ignored
// for the process). Errors: "stdio transport: %w" around a read or write
// failure.
base::Expected<void> runStdio(MCPServer& server, const base::Context& ctx, int in, int out);

}  // namespace orvinta::mcpserver
