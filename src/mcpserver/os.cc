#include "mcpserver/os.h"

#include <cstring>

namespace orvinta::mcpserver {

base::Error sysError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || reason[1] < 'A' || reason[1] > 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  msg += reason;
  return base::Error(std::move(msg));
}

}  // namespace orvinta::mcpserver
