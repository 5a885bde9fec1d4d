#pragma once

// Reading whole files, with or without a size bound, and errno texts for
// messages.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace orvinta::base {

// The English text of an errno value with its first letter lower-cased, as
// messages embed it ("no such file or directory"; "unknown error N" for a
// number the system does not describe). Independent of the locale and safe
// to call from any thread.
std::string ErrnoText(int err);

// The payload of a ReadFile, ReadBounded or ReadRegularFile error: the errno
// of the call that failed, or 0 when the file was larger than the limit
// (TooLarge) or was not a regular file (NotRegular).
struct FileReadError {
  int Errno = 0;
  bool NotRegular = false;
  std::string Op{};  // the call that failed: "stat", "open" or "read"; empty without Errno
  bool TooLarge = false;
  // With TooLarge: the size the file's status gave, or -1 for content that
  // was refused once more than the limit had arrived.
  int64_t Size = -1;
};

// The whole file at path; pipes and other streams are read to their end.
// Errors carry FileReadError: ErrnoText of the failing open or read, or
// "larger than %d bytes" with maxBytes as soon as more than maxBytes arrive.
Expected<std::string> ReadFile(const std::string& path, size_t maxBytes);

// Everything fd delivers up to its end, in one buffer: sized from the file's
// status when fd is a regular file (and grown only if the file grew), grown
// geometrically for pipes and other streams. Big buffers are advised for huge
// pages before their first touch (AdviseHugePages, big_alloc.h), which makes
// reading a large file several times faster. fd is neither closed nor
// rewound. Errors carry FileReadError with the errno of the failing fstat or
// read, and ErrnoText of it as their text.
Expected<std::string> ReadAll(int fd);

// As ReadAll, but stops once maxBytes bytes are read: more may remain in fd,
// and a caller that must know whether the content went on asks for one
// byte more than it takes.
Expected<std::string> ReadAtMost(int fd, size_t maxBytes);

// Everything fd delivers, as ReadAll, when that is at most maxBytes bytes;
// otherwise "larger than %d bytes" with TooLarge. A regular file whose status
// already says it is larger is refused without reading (a sparse file costs
// nothing); anything else is refused as soon as byte maxBytes + 1 arrives,
// so no more than that is ever held.
Expected<std::string> ReadBounded(int fd, size_t maxBytes);

// The whole regular file at path, up to maxBytes (as ReadBounded). A folder,
// a device, a pipe or a socket is refused at once, without being opened for
// long or waited on: "not a regular file" with FileReadError{.NotRegular =
// true}. Other failures as ReadFile (ErrnoText of the failing call). With
// info, the status of the file that was opened is stored there on success.
Expected<std::string> ReadRegularFile(const std::string& path, size_t maxBytes = SIZE_MAX,
                                      struct stat* info = nullptr);

// Files of at least this size are mapped by ReadRegularFileShared; smaller
// ones cost less to read than to map.
inline constexpr size_t kMapMinBytes = size_t{1} << 20;

// As ReadRegularFile, with the same checks, errors and payloads, but the
// bytes come shared, and a file of at least kMapMinBytes is mapped read-only
// in place of being copied into fresh memory, which the system would first
// have to clear. Smaller files, and files the system will not map, are read.
// A mapping shows the file at the size its status gave when it was opened.
//
// Mapped bytes are the file's own pages: a file truncated while its bytes are
// in use faults (SIGBUS) where a vanished page is touched, which
// ExitOnVanishedPages turns into a clean exit; bytes written into the file
// meanwhile may show through.
Expected<SharedBytes> ReadRegularFileShared(const std::string& path, size_t maxBytes = SIZE_MAX,
                                            struct stat* info = nullptr);

// The regular file open at fd, size bytes long (its status's size), mapped
// read-only for one pass from its start to its end: unlike the mappings of
// ReadRegularFileShared its pages are not entered up front, and
// ReleaseMappedPages lets go of the pages the pass has left behind, so that a
// file far larger than what is decoded from it costs little more than that.
// A fault on a vanished page is handled as for ReadRegularFileShared's
// mappings (ExitOnVanishedPages). nullptr when the system refuses the mapping
// (the caller then reads the file); fd is neither closed nor moved.
SharedBytes MapRegularFileOnce(int fd, size_t size);

// Lets go of the whole pages that lie within bytes when bytes lie in a file
// mapped by ReadRegularFileShared or MapRegularFileOnce: the process no longer
// holds them, and a later read of them fetches them from the file again
// (which still holds them, so the bytes read are the same). Bytes anywhere
// else, a string's say, are left alone. The caller holds the mapping.
void ReleaseMappedPages(std::string_view bytes);

// The pages of bytes that a reader passing through them once has left
// behind, let go (ReleaseMappedPages) each time it has passed another
// kStep bytes since the last time, and the pages of the kStep bytes ahead
// of it entered at once. Costs nothing for bytes that are not mapped.
class PassedPages {
 public:
  static constexpr size_t kStep = size_t{16} << 20;

  // The reader starts at from.
  explicit PassedPages(std::string_view bytes, size_t from = 0) noexcept;

  // The reader has read everything before pos.
  void Passed(size_t pos) {
    if (pos - released_ >= kStep) release(pos);
  }

 private:
  void release(size_t pos);

  std::string_view bytes_;
  size_t released_;
};

// From now on a fault on a page of a file that ReadRegularFileShared mapped
// (a truncation of that file while it is mapped is the one cause) ends the
// process at once: message goes to standard error and the process exits
// with code, instead of dying of the signal. Faults anywhere else keep the
// action they had. Installs a SIGBUS handler the first time; later calls
// replace the message and the code. Messages are cut at 1 KiB.
void ExitOnVanishedPages(std::string_view message, int code);

}  // namespace orvinta::base
