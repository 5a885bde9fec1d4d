#pragma once

// Files and folders: the one wording of system-call errors for the whole
// program (the operation, the path and the system's description of the error
// number in lower case, as in "open x.csv: no such file or directory"), and
// folder creation with a mode.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvinta::base {

// The payload of an error made by PathError: the operation, the path and the
// error number, for callers that act on the number (for example EEXIST).
struct PathFailure {
  std::string Op;
  std::string Path;
  int Errno = 0;
};

// The error "<op> <path>: <ErrnoText(err)>" (base/file.h) carrying a
// PathFailure.
Error PathError(std::string_view op, std::string_view path, int err);

// The error "<op> <from> <to>: <ErrnoText(err)>" of a call on two paths
// (rename, link), carrying a PathFailure with the first path.
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

// The error number of the first PathFailure in the chain, or 0 when there is
// none.
int ErrnoOf(const Error& e) noexcept;

// Creates the folder path and every missing parent, one component at a time,
// each with the given mode (less the process umask, as mkdir gives). An
// existing folder, or a symbolic link to one, is fine. Fails with
// "mkdir <component>: <reason>" for the first component that cannot be made,
// or "mkdir <component>: not a directory" when one exists as something else.
Expected<void> MkdirAll(std::string_view path, mode_t mode);

// The lexically shortest path equal to path: repeated separators become one,
// "." elements go, ".." removes the element before it where there is one
// (and is dropped at the root); "." for an empty result.
std::string CleanPath(std::string_view path);

// CleanPath(dir + "/" + name); name alone when dir is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// The folder part of path: everything before its last separator, cleaned;
// "." when path has no separator.
std::string PathDir(std::string_view path);

// The user's home folder: $HOME when it is not empty, else the account's
// home folder from the user database. Fails with "$HOME is not defined" when
// neither gives one.
Expected<std::string> HomeFolder();

// The process's file-mode creation mask, read once when the program starts
// (reading it later would race with threads that create files).
mode_t ProcessUmask() noexcept;

}  // namespace orvinta::base
