#include "base/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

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

namespace {

// The file at path opened for reading when it is a regular file of at most
// maxBytes, with its status in st; the caller closes it. Errors as
// ReadRegularFile's.
Expected<int> openRegular(const std::string& path, size_t maxBytes, struct stat& st) {
  auto fail = [](int err, std::string op) {
    return Unexpected(Error::WithPayload(ErrnoText(err), FileReadError{err, false, std::move(op)}));
  };
  auto notRegular = [] {
    return Unexpected(Error::WithPayload("not a regular file", FileReadError{0, true, {}}));
  };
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
  if (overStatus(st, maxBytes)) {
    ::close(fd);
    return tooLarge(maxBytes, static_cast<int64_t>(st.st_size));
  }
  return fd;
}

// ReadBounded of an open regular file, its errors worded as ReadRegularFile's.
Expected<std::string> readOpened(int fd, size_t maxBytes) {
  auto data = ReadBounded(fd, maxBytes);
  if (!data) {
    const auto* f = data.error().As<FileReadError>();
    if (f != nullptr && f->TooLarge) return Unexpected(data.error());
    int err = f != nullptr ? f->Errno : EIO;
    return Unexpected(Error::WithPayload(ErrnoText(err), FileReadError{err, false, "read"}));
  }
  return data;
}

// ---- Mapped files ----

// The address ranges of the live mappings, for the fault handler, which may
// read them at any moment: a slot is free while its begin is 0.
struct mappedRange {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
};
constexpr size_t kMappedSlots = 64;
mappedRange gMapped[kMappedSlots];

// What the fault handler writes and the code it exits with.
constexpr size_t kMaxFaultMessage = 1024;
char gFaultMessage[kMaxFaultMessage];
std::atomic<size_t> gFaultMessageLen{0};
std::atomic<int> gFaultCode{1};
struct sigaction gPreviousBus {};
std::once_flag gBusInstalled;

void onBus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (const mappedRange& r : gMapped) {
    const uintptr_t begin = r.begin.load(std::memory_order_acquire);
    if (begin != 0 && at >= begin && at < r.end.load(std::memory_order_acquire)) {
      size_t n = gFaultMessageLen.load(std::memory_order_acquire);
      const char* p = gFaultMessage;
      while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
      }
      ::_exit(gFaultCode.load(std::memory_order_relaxed));
    }
  }
  // Not a mapped input: whatever handled the signal before handles it.
  if ((gPreviousBus.sa_flags & SA_SIGINFO) != 0 && gPreviousBus.sa_sigaction != nullptr) {
    gPreviousBus.sa_sigaction(sig, info, context);
    return;
  }
  ::sigaction(SIGBUS, &gPreviousBus, nullptr);  // the fault repeats under it
}

// One file mapping, unmapped with its last reference.
struct mappedFile {
  void* addr = nullptr;
  size_t size = 0;
  mappedRange* slot = nullptr;
  std::string_view view;

  mappedFile() = default;
  mappedFile(const mappedFile&) = delete;
  mappedFile& operator=(const mappedFile&) = delete;
  ~mappedFile() {
    if (slot != nullptr) {
      slot->end.store(0, std::memory_order_release);
      slot->begin.store(0, std::memory_order_release);
    }
    if (addr != nullptr) ::munmap(addr, size);
  }
};

// The file behind fd, size bytes long, mapped; nullptr when the system
// refuses the mapping or every slot is taken. A mapping for one pass is not
// populated: its pages are read ahead as the pass comes to them.
SharedBytes mapFile(int fd, size_t size, bool once = false) {
  mappedRange* slot = nullptr;
  for (mappedRange& r : gMapped) {
    uintptr_t free = 0;
    // A slot is claimed with a placeholder and given its range once mapped.
    if (r.begin.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
      slot = &r;
      break;
    }
  }
  if (slot == nullptr) return nullptr;
  // The pages are entered up front: touching them one by one later costs a
  // fault each. A single pass would only have them all at once for nothing.
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (once ? 0 : MAP_POPULATE), fd, 0);
  if (addr == MAP_FAILED) {
    slot->begin.store(0, std::memory_order_release);
    return nullptr;
  }
  if (once) ::madvise(addr, size, MADV_SEQUENTIAL);
  auto owner = std::make_shared<mappedFile>();
  owner->addr = addr;
  owner->size = size;
  owner->slot = slot;
  owner->view = std::string_view(static_cast<const char*>(addr), size);
  const auto begin = reinterpret_cast<uintptr_t>(addr);
  slot->end.store(begin + size, std::memory_order_release);
  slot->begin.store(begin, std::memory_order_release);
  return SharedBytes(owner, &owner->view);
}

}  // namespace

Expected<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, struct stat* info) {
  struct stat st {};
  ORVINTA_ASSIGN_OR_RETURN(int fd, openRegular(path, maxBytes, st));
  auto data = readOpened(fd, maxBytes);
  ::close(fd);
  if (!data) return Unexpected(data.error());
  if (info != nullptr) *info = st;
  return data;
}

Expected<SharedBytes> ReadRegularFileShared(const std::string& path, size_t maxBytes,
                                            struct stat* info) {
  struct stat st {};
  ORVINTA_ASSIGN_OR_RETURN(int fd, openRegular(path, maxBytes, st));
  SharedBytes bytes;
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) >= kMapMinBytes) {
    bytes = mapFile(fd, static_cast<size_t>(st.st_size));
  }
  if (bytes == nullptr) {
    auto data = readOpened(fd, maxBytes);
    if (!data) {
      ::close(fd);
      return Unexpected(data.error());
    }
    bytes = ShareString(std::move(*data));
  }
  ::close(fd);
  if (info != nullptr) *info = st;
  return bytes;
}

SharedBytes MapRegularFileOnce(int fd, size_t size) {
  if (size == 0) return nullptr;
  return mapFile(fd, size, true);
}

namespace {

// Gives advice on the whole pages within bytes when bytes lie in one of the
// registered mappings: only whole pages, as the pages at either end may hold
// bytes still wanted, and never memory the mappings do not own.
void adviseMapped(std::string_view bytes, int advice) {
  const auto from = reinterpret_cast<uintptr_t>(bytes.data());
  const uintptr_t to = from + bytes.size();
  for (const mappedRange& r : gMapped) {
    const uintptr_t begin = r.begin.load(std::memory_order_acquire);
    // 1 marks a slot being claimed; no mapping lies at address 1.
    if (begin <= 1 || from < begin || to > r.end.load(std::memory_order_acquire)) continue;
    const PageRange whole = WholePagesIn(from, bytes.size(), PageSize());
    if (whole.bytes > 0) ::madvise(reinterpret_cast<void*>(whole.begin), whole.bytes, advice);
    return;
  }
}

}  // namespace

void ReleaseMappedPages(std::string_view bytes) { adviseMapped(bytes, MADV_DONTNEED); }

// The pages of the next step are entered in one call, where the system can
// (MADV_POPULATE_READ; older systems refuse it and fault them in one by
// one): a fault per page costs several times as much here.
PassedPages::PassedPages(std::string_view bytes, size_t from) noexcept
    : bytes_(bytes), released_(from) {
  if (from < bytes_.size()) adviseMapped(bytes_.substr(from, kStep), MADV_POPULATE_READ);
}

void PassedPages::release(size_t pos) {
  ReleaseMappedPages(bytes_.substr(released_, pos - released_));
  released_ = pos;
  if (pos < bytes_.size()) adviseMapped(bytes_.substr(pos, kStep), MADV_POPULATE_READ);
}

void ExitOnVanishedPages(std::string_view message, int code) {
  const size_t n = std::min(message.size(), kMaxFaultMessage);
  // The handler may run while the text changes; it reads at most the length
  // published last, and both texts lie in the same buffer.
  gFaultMessageLen.store(0, std::memory_order_release);
  std::memcpy(gFaultMessage, message.data(), n);
  gFaultCode.store(code, std::memory_order_relaxed);
  gFaultMessageLen.store(n, std::memory_order_release);
  std::call_once(gBusInstalled, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &gPreviousBus);
  });
}

}  // namespace orvinta::base
