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
  auto fail = [](int err, std::string text, std::string op = {}) {
    return Unexpected(
        Error::WithPayload(std::move(text), FileReadError{err, false, std::move(op)}));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail(err, ErrnoText(err), "open");
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err, ErrnoText(err), "read");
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

Expected<std::string> ReadAtMost(int fd, size_t maxBytes) {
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
  want = std::min(want, maxBytes);
  std::string data;
  size_t got = 0;
  int readErr = 0;
  for (bool done = maxBytes == 0; !done && readErr == 0;) {
    size_t capacity = std::min(std::max(want, got + kStreamChunk), maxBytes);
    // resize_and_overwrite leaves the new room untouched, so the advice
    // reaches the pages before their first fault. libstdc++ 12 hands the
    // operation the grown allocation's size rather than the size asked for,
    // so the bound is kept here.
    data.resize_and_overwrite(capacity, [&](char* p, size_t room) {
      const size_t n = std::min(room, capacity);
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
    if (got == maxBytes) done = true;
    want = got > maxBytes / 2 ? maxBytes : got * 2;
  }
  if (readErr != 0) return fail(readErr);
  return data;
}

Expected<std::string> ReadAll(int fd) { return ReadAtMost(fd, SIZE_MAX); }

namespace {

std::unexpected<Error> tooLarge(size_t maxBytes, int64_t size) {
  return Unexpected(Error::WithPayload(
      "larger than " + std::to_string(maxBytes) + " bytes",
      FileReadError{.Errno = 0, .NotRegular = false, .Op = {}, .TooLarge = true, .Size = size}));
}

bool overStatus(const struct stat& st, size_t maxBytes) {
  return S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxBytes;
}

}  // namespace

Expected<std::string> ReadBounded(int fd, size_t maxBytes) {
  if (maxBytes == SIZE_MAX) return ReadAll(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    return Unexpected(Error::WithPayload(ErrnoText(err), FileReadError{err}));
  }
  if (overStatus(st, maxBytes)) return tooLarge(maxBytes, static_cast<int64_t>(st.st_size));
  // One byte past the bound tells content at the bound from content beyond.
  ORVINTA_ASSIGN_OR_RETURN(std::string data, ReadAtMost(fd, maxBytes + 1));
  if (data.size() > maxBytes) return tooLarge(maxBytes, -1);
  return data;
}

Expected<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, struct stat* info) {
  auto fail = [](int err, std::string op) {
    return Unexpected(Error::WithPayload(ErrnoText(err), FileReadError{err, false, std::move(op)}));
  };
  auto notRegular = [] {
    return Unexpected(Error::WithPayload("not a regular file", FileReadError{0, true, {}}));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno, "stat");
  if (!S_ISREG(st.st_mode)) return notRegular();
  if (overStatus(st, maxBytes)) return tooLarge(maxBytes, static_cast<int64_t>(st.st_size));
  // Non-blocking, so that a pipe put in the file's place since the check
  // cannot hold the open; fstat then judges what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno, "open");
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    return S_ISREG(st.st_mode) ? fail(err, "stat") : notRegular();
  }
  auto data = ReadBounded(fd, maxBytes);
  ::close(fd);
  if (!data) {
    const auto* f = data.error().As<FileReadError>();
    if (f != nullptr && f->TooLarge) return Unexpected(data.error());
    return fail(f != nullptr ? f->Errno : EIO, "read");
  }
  if (info != nullptr) *info = st;
  return data;
}

}  // namespace orvinta::base
