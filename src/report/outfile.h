#pragma once

// Naming and writing of the files a run produces. Nothing is ever left
// half-written under its final name:
//  - WriteAtomic replaces a fixed path in one step;
//  - WriteAutoNamed gives a finished page, without replacing anything, the
//    first free automatic name.
// Content is written and flushed to an unnamed file in the target's folder
// (open with O_TMPFILE), which gets its name only when complete, so a writer
// that is killed leaves nothing. Where the file system has no unnamed files,
// a named temporary ".orvinta-*" file in the folder takes its place (a
// killed writer leaves that one behind).
// File modes are 0644 less the process umask (base::ProcessUmask). Nothing
// here creates folders. No lock: concurrent writers into one folder take
// different automatic names; concurrent atomic writes to one path both
// complete and the later rename wins.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace orvinta::report {

// The longest file name (one path element) the file systems take.
inline constexpr size_t kMaxFileNameBytes = 255;
// The extension of pages and of their run artifacts.
inline constexpr std::string_view kPageExt = ".html";
inline constexpr std::string_view kSidecarExt = ".run.json";
// Room kept in a shortened automatic stem for the "-N" of a taken name.
inline constexpr size_t kNameNumberReserve = 6;
// The mode of pages and run artifacts, before the umask.
inline constexpr mode_t kPageMode = 0644;
// The prefix of temporary files.
inline constexpr std::string_view kTempPrefix = ".orvinta-";

// The stem of an automatic name: outStem of the input name, "-", kind, "-"
// and the time as YYYYMMDD-HHMMSS in the time's own zone. When an input name
// is so long that the page's name or its run artifact's name would exceed
// kMaxFileNameBytes, the part taken from the input name is shortened at a
// character boundary; every other stem is exactly as described.
std::string AutoOutStem(std::string_view inputName, std::string_view kind, const base::Time& t);

// Writes bytes to the first free name of folder/stem.html, stem-2.html,
// stem-3.html, ... and returns its path (folder joined with the name). The
// page is written and flushed first and then linked to the name without
// replacing anything, so the name appears only with the whole content. A
// name is taken when it exists (also as a folder) or when its run artifact's
// name (SidecarPath) does, so that a new page never lies beside an artifact
// of another run. Where the file system can neither rename without replacing
// nor link, the name is created exclusively and written in place (removed
// again when writing fails). On failure no file of this call remains and the
// path is empty. A stem whose names would exceed kMaxFileNameBytes (with the
// sidecar's extension) is cut at a character boundary.
base::Expected<std::string> WriteAutoNamed(std::string_view folder, std::string_view stem,
                                           std::string_view bytes);

// Replaces path in one step: writes bytes to a fresh file in its folder,
// gives it mode less the umask and flushes it, then moves it over path. On
// failure nothing of the call remains and path keeps its old content (or
// stays absent). A missing folder fails before any file exists. beforePlace,
// when given, runs once the new content is complete, just before it takes
// the name; it is not called when writing failed.
base::Expected<void> WriteAtomic(std::string_view path, std::string_view bytes, mode_t mode,
                                 const std::function<void()>& beforePlace = {});

// Hands bytes on to the file being written; each call appends. Calls must
// not overlap, but may come from any thread until produce returns.
using ChunkWriter = std::function<base::Expected<void>(std::string_view chunk)>;

// As WriteAtomic, for content produced piece by piece: produce is called
// once with a writer that appends to the temporary file, so the content is
// never held whole; long content starts on its way to the disk while it is
// produced, so the final flush has little left to wait for. An error of
// produce (or of a write it made) fails the whole write the same way.
base::Expected<void> WriteAtomicStream(
    std::string_view path, mode_t mode,
    const std::function<base::Expected<void>(const ChunkWriter&)>& produce);

// The run artifact's path beside a page: the page path without its extension
// (from the last "." after the last "/" or "\"), then ".run.json".
std::string SidecarPath(std::string_view reportPath);

}  // namespace orvinta::report
