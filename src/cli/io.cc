/*
 * Writes all of text to the descriptor, looping over partial writes and retrying on EINTR; any
 * other failure returns errno's text.
 */
#include "cli/io.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace orvinta::cli {

base::Expected<void> FdWriter::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::ErrnoText(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace orvinta::cli
