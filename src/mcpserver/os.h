#pragma once

// The wording of failed system calls in the server's messages.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvinta::mcpserver {

// "op path: reason" ("mkdir /srv/x: permission denied"), or "op: reason"
// when path is empty; the reason is the system's text of err with its first
// letter in lower case.
base::Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace orvinta::mcpserver
