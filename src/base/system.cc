#include "base/system.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace orvinta::base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || s[1] < 'A' || s[1] > 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(err);
  return Error(std::move(msg));
}

Expected<void> CryptoRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("getrandom", "", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace orvinta::base
