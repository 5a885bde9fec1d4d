#pragma once

// The bearer tokens of mcp serve.

#include <optional>

#include "base/error.h"
#include "cli/command.h"
#include "mcpserver/auth.h"

namespace orvinta::cli {

// The tokens of the HTTP transport from the first source given, even when
// it is blank: --auth-tokens-file (its path trimmed and "~" expanded), else
// --auth-token (trimmed, one token with every scope), else MCP_AUTH_TOKEN
// when it is present in the environment (trimmed); none of them: no Auth.
// Later sources are not read. Errors: a blank path ("auth tokens file path
// must not be blank"), a blank token ("auth token must not be blank"), the
// tokens file's own errors.
base::Expected<std::optional<mcpserver::Auth>> resolveAuth(const Command& cmd);

}  // namespace orvinta::cli
