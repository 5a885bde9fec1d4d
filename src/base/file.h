#pragma once

// Reading whole files, with or without a size bound, and errno texts for
// messages.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace orvinta::base {

// The English text of an errno value with its first letter lower-cased, as
// messages embed it ("no such file or directory"; "unknown error N" for a
// number the system does not describe). Independent of the locale and safe
// to call from any thread.
std::string ErrnoText(int err);

// The payload of a ReadFile error: the errno of the call that failed, or 0
// when the file was larger than the limit.
struct FileReadError {
  int Errno = 0;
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

}  // namespace orvinta::base
