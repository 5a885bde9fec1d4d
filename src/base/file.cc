#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/big_alloc.h"

namespace orvinta::base {

std::string ErrnoText(int err) {
  // strerrordesc_np gives the untranslated text without touching shared
  // state, unlike strerror.
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr) return "unknown error " + std::to_string(err);
  std::string s = desc;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || s[1] < 'A' || s[1] > 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Expected<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  auto fail = [](int err, std::string text) {
    return Unexpected(Error::WithPayload(std::move(text), FileReadError{err}));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail(err, ErrnoText(err));
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err, ErrnoText(err));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return fail(0, "larger than " + std::to_string(maxBytes) + " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// The first buffer of a stream whose size is not known, and the least
// growth of a later one.
constexpr size_t kStreamChunk = size_t{64} << 10;

}  // namespace

Expected<std::string> ReadAll(int fd) {
  auto fail = [](int err) {
    return Unexpected(Error::WithPayload(ErrnoText(err), FileReadError{err}));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  size_t want = kStreamChunk;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more than the size, so that a file read whole ends with the
    // zero-length read in the same buffer.
    want = static_cast<size_t>(st.st_size) + 1;
  }
  std::string data;
  size_t got = 0;
  int readErr = 0;
  for (bool done = false; !done && readErr == 0;) {
    size_t capacity = std::max(want, got + kStreamChunk);
    // resize_and_overwrite leaves the new room untouched, so the advice
    // reaches the pages before their first fault.
    data.resize_and_overwrite(capacity, [&](char* p, size_t n) {
      if (n > got) AdviseHugePages(p + got, n - got);
      while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
          if (errno == EINTR) continue;
          readErr = errno;
          break;
        }
        if (r == 0) {
          done = true;
          break;
        }
        got += static_cast<size_t>(r);
      }
      return got;
    });
    want = got * 2;
  }
  if (readErr != 0) return fail(readErr);
  return data;
}

}  // namespace orvinta::base
