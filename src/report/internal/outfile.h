#pragma once

// The pieces of the output writers, and the file layer they call through,
// which tests replace to inject failures.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvinta::report {

// The system calls of the writers. Each behaves as its namesake: -1 and errno
// on failure.
struct FileOps {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  // An unnamed file in folder, open for writing (open with O_TMPFILE), that
  // linkFd can give a name later; -1 with errno when the file system cannot
  // make one or the system cannot link it by its descriptor (EOPNOTSUPP,
  // EISDIR, EINVAL and others: the writers then use a named temporary file).
  std::function<int(const char* folder, mode_t mode)> openUnnamed;
  // Links the file open at fd to the new name to, which must not exist
  // (linkat of "/proc/self/fd/N" with AT_SYMLINK_FOLLOW; EEXIST when it does).
  std::function<int(int fd, const char* to)> linkFd;
  // mkostemp with O_CLOEXEC: fills in the template's trailing XXXXXX.
  std::function<int(char* tmpl)> mkstemp;
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd, mode_t mode)> fchmod;
  std::function<int(int fd)> fsync;
  // sync_file_range with SYNC_FILE_RANGE_WRITE: starts writing the range to
  // stable storage without waiting for it, so that the fsync at the end
  // finds little left to do. Advisory: its failure is not looked at, and a
  // layer without it (empty) skips it.
  std::function<int(int fd, off_t offset, off_t bytes)> startWriteback;
  std::function<int(int fd)> close;
  std::function<int(const char* from, const char* to)> rename;
  // renameat2 with RENAME_NOREPLACE.
  std::function<int(const char* from, const char* to)> renameNoReplace;
  std::function<int(const char* from, const char* to)> link;
  std::function<int(const char* path)> unlink;
};

// The real system calls.
const FileOps& systemFileOps();
// The layer in use: the system's unless a test installed its own.
const FileOps& fileOps();

// Installs ops for the lifetime of the guard (tests only; not for use while
// other threads write).
class ScopedFileOps {
 public:
  explicit ScopedFileOps(const FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  const FileOps* prev_;
};

// The last path element of a name: separators "/" and "\", trailing ones
// ignored.
std::string_view baseNameOf(std::string_view name);

// "orvinta" for an empty name or "-"; otherwise the base name (baseNameOf)
// without the name's last extension.
std::string outStem(std::string_view inputName);

// An exclusively created file of the automatic naming.
struct reservedFile {
  int fd = -1;
  std::string path;
};

// Creates folder/stem.html, folder/stem-2.html, ... exclusively (write only,
// mode 0644 less the umask) and returns the first that did not exist. Any
// failure other than an existing name ends the search.
base::Expected<reservedFile> reserveOutPath(std::string_view folder, std::string_view stem);

// Writes all bytes, flushes them to stable storage when that worked, and
// closes the file in every case; the first failure of the three is returned.
base::Expected<void> writeExclusive(const reservedFile& f, std::string_view bytes);

// Writes all of bytes to fd, retrying short writes and interruptions; the
// error is "write <path>: <reason>".
base::Expected<void> writeAll(int fd, std::string_view path, std::string_view bytes);

// The automatic file name for the n-th candidate: stem + ext for n = 1,
// stem + "-" + n + ext from 2.
std::string candidateName(std::string_view stem, size_t n, std::string_view ext);

}  // namespace orvinta::report
