#pragma once

// The raw-dump store of one run: model replies that could not be used, kept
// on disk per phase for diagnosis. A phase's dumps are removed again when the
// phase later succeeds and listed once when it fails. No failure here fails
// a run: folder creation, file creation, writing and removal only warn.
// save, clear and kept hold the store's lock for their whole duration.

#include <sys/types.h>
#include <cstddef>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvinta::report {

// A dump holds at most this many bytes of a reply, cut at a character
// boundary, followed by kDumpTruncatedMark.
inline constexpr size_t kMaxDumpBytes = 524288;
inline constexpr std::string_view kDumpTruncatedMark = "\n\u2026(truncated)";
// The names tried for one dump: the plain name and "-r2" to "-r65".
inline constexpr int kMaxDumpNames = 65;
// Dumps are readable by their owner only.
inline constexpr mode_t kDumpMode = 0600;
inline constexpr mode_t kFolderMode = 0755;

class rawDump {
 public:
  // warn receives finished lines ("orvinta: ...\n"); empty means silent.
  rawDump(std::string dir, std::string stem, bool mkdir,
          std::function<void(std::string_view)> warn);

  // Writes text (not trimmed) as the phase's next dump
  // "<stem>.<phase>.attempt<N>.raw.txt". Nothing for an empty phase name or
  // a text that is blank; failures warn and leave the numbering unchanged.
  void save(std::string_view phase, std::string_view text);
  // Removes the phase's remembered dumps; those that cannot be removed stay
  // remembered and are named in a warning. The numbering goes on.
  void clear(std::string_view phase);
  // The phase's dumps still on disk, in the order written.
  std::vector<std::string> kept(std::string_view phase) const;

  const std::string& dir() const noexcept { return dir_; }
  const std::string& stem() const noexcept { return stem_; }

 private:
  void warnf(std::string line) const;

  mutable std::mutex mu_;
  std::string dir_;
  std::string stem_;
  bool mkdir_ = false;
  std::map<std::string, int, std::less<>> seq_;
  std::map<std::string, std::vector<std::string>, std::less<>> files_;
  std::function<void(std::string_view)> warn_;
};

// Creates path exclusively (mode 0600), or, when it exists, the path with
// "-r2" ... "-r65" before its extension; writes bytes and closes. Returns the
// name written, or with the error the name last tried. A failed write removes
// its file; a failed close leaves the written file (its name comes back with
// the error).
struct dumpWrite {
  std::string path;
  std::optional<base::Error> err;
};
dumpWrite writeDumpExclusive(std::string_view path, std::string_view bytes);

// The text a dump stores: unchanged up to kMaxDumpBytes, else cut before a
// continuation byte and marked.
std::string dumpContent(std::string_view text);

}  // namespace orvinta::report
