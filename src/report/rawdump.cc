/*
 * Saves raw model responses for diagnosis, one file per attempt of a phase, and removes them once
 * the phase succeeds. save caps each text on a UTF-8 boundary, numbers the attempts per phase,
 * builds a name from the stem, phase and attempt, and writes it with writeDumpExclusive, which
 * never overwrites a file but tries "-rN" variants. A mutex guards the attempt counters and the
 * per-phase lists of written paths that clear and kept read.
 */
#include "report/internal/rawdump.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "report/internal/outfile.h"
#include "report/outfile.h"

namespace orvinta::report {

namespace {

// The longest "-rN" a clash adds.
constexpr size_t kClashSuffixBytes = 4;

// The extension of a dump path: from its last "." when no separator follows.
size_t extensionAt(std::string_view path) {
  // Scanning from the end, a separator met before any dot means no extension: "out/r.json" gives
  // 5, "a.d/file" gives its size 8.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return path.size();
    if (c == '.') return i - 1;
  }
  return path.size();
}

}  // namespace

std::string dumpContent(std::string_view text) {
  if (text.size() <= kMaxDumpBytes) return std::string(text);
  size_t cut = kMaxDumpBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out.append(kDumpTruncatedMark);
  return out;
}

dumpWrite writeDumpExclusive(std::string_view path, std::string_view bytes) {
  const FileOps& ops = fileOps();
  const size_t ext = extensionAt(path);
  std::string name;
  int fd = -1;
  for (int k = 1; k <= kMaxDumpNames; ++k) {
    if (k == 1) {
      name = std::string(path);
    } else {
      // For k of 2 or more, "-rk" goes before the last extension: "s.plan.attempt1.raw.txt"
      // becomes "s.plan.attempt1.raw-r2.txt".
      name = std::string(path.substr(0, ext)) + "-r" + std::to_string(k) +
             std::string(path.substr(ext));
    }
    // O_CREAT with O_EXCL makes open fail with EEXIST instead of replacing an existing file, so
    // concurrent runs never write into one dump.
    fd = ops.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDumpMode);
    if (fd >= 0) break;
    int err = errno;
    // Any error other than EEXIST, or a clash on the last allowed name, ends the search and
    // reports the name last tried.
    if (err != EEXIST || k == kMaxDumpNames) {
      base::Error e = base::PathError("open", name, err);
      return dumpWrite{std::move(name), std::move(e)};
    }
  }
  if (auto w = writeAll(fd, name, bytes); !w) {
    ops.close(fd);
    // A partly written dump is removed; the error still reports its path.
    ops.unlink(name.c_str());
    return dumpWrite{name, w.error()};
  }
  if (ops.close(fd) != 0) {
    base::Error e = base::PathError("close", name, errno);
    return dumpWrite{name, std::move(e)};
  }
  return dumpWrite{std::move(name), std::nullopt};
}

rawDump::rawDump(std::string dir, std::string stem, bool mkdir,
                 std::function<void(std::string_view)> warn)
    : dir_(std::move(dir)), stem_(std::move(stem)), mkdir_(mkdir), warn_(std::move(warn)) {}

void rawDump::warnf(std::string line) const {
  if (warn_) warn_(line);
}

void rawDump::save(std::string_view phase, std::string_view text) {
  // An empty phase or a whitespace-only text writes nothing and leaves that phase's attempt
  // counter as it was.
  if (phase.empty() || base::TrimSpace(text).empty()) return;
  std::lock_guard lock(mu_);
  if (mkdir_) {
    // The directory is made on each save when mkdir_ is set; if that fails, this dump is dropped
    // with a warning.
    if (auto ok = base::MkdirAll(dir_, kFolderMode); !ok) {
      warnf("orvinta: cannot create raw dump dir " + dir_ + ": " + ok.error().Message() + "\n");
      return;
    }
  }
  std::string content = dumpContent(text);
  int n = 1;
  // The attempt number is one past the last successful write of the phase, so the first is 1 and a
  // failed write leaves the number for the next save.
  if (auto it = seq_.find(phase); it != seq_.end()) n = it->second + 1;
  std::string suffix(".");
  suffix.append(phase).append(".attempt").append(std::to_string(n)).append(".raw.txt");
  // A stem from a very long input name is cut so that the name, with the
  // longest clash suffix, still fits a file name.
  const size_t room =
      kMaxFileNameBytes - std::min(kMaxFileNameBytes, suffix.size() + kClashSuffixBytes);
  std::string name = std::string(base::CutBytes(stem_, room)) + suffix;
  dumpWrite w = writeDumpExclusive(base::JoinPath(dir_, name), content);
  if (w.err) {
    warnf("orvinta: cannot write raw dump " + w.path + ": " + w.err->Message() + "\n");
    return;
  }
  // The counter and path list change only after a successful write.
  seq_[std::string(phase)] = n;
  auto it = files_.find(phase);
  if (it == files_.end()) it = files_.emplace(std::string(phase), std::vector<std::string>{}).first;
  it->second.push_back(std::move(w.path));
}

void rawDump::clear(std::string_view phase) {
  std::lock_guard lock(mu_);
  auto it = files_.find(phase);
  if (it == files_.end()) return;
  std::vector<std::string> remain;
  for (const std::string& p : it->second) {
    // A file already gone (ENOENT) counts as removed; paths that fail otherwise stay listed, so
    // kept still reports them.
    if (fileOps().unlink(p.c_str()) != 0 && errno != ENOENT) remain.push_back(p);
  }
  if (!remain.empty()) {
    warnf("orvinta: cannot remove raw dump(s) of the succeeded phase: " +
          base::JoinStrings(remain, ", ") + "\n");
  }
  it->second = std::move(remain);
}

std::vector<std::string> rawDump::kept(std::string_view phase) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(phase);
  // A copy is returned under the lock, so callers never hold a reference into files_.
  return it == files_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace orvinta::report
