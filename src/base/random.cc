#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvinta::base {

Expected<void> CryptoRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected("getrandom: " + std::string(std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace orvinta::base
