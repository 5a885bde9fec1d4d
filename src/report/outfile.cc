#include "report/outfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/random.h"
#include "base/utf8.h"
#include "report/internal/outfile.h"

namespace orvinta::report {

namespace {

// The largest single write; Linux moves at most about 2 GiB per call anyway.
constexpr size_t kMaxWriteChunk = size_t{1} << 30;

// How much written content is sent on to the disk at a time.
constexpr off_t kWritebackBytes = off_t{8} << 20;

std::atomic<const FileOps*> installedOps{nullptr};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The path through which the system reaches the file open at fd.
std::string procFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The extension of a name: from the last "." that follows the last "/" or
// "\" to the end; empty without such a dot.
std::string_view extensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (isSeparator(c)) return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

mode_t lessUmask(mode_t mode) { return mode & ~base::ProcessUmask(); }

// Calls that say the file system cannot do the operation at all, as opposed
// to failing it for this file.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// What an open with O_TMPFILE fails with where the kernel or the file system
// has no unnamed files (an older kernel reads the flag as a folder opened for
// writing; some file systems answer ENOENT). A missing folder fails the same
// way on the named path, so nothing is hidden by trying it.
bool unnamedRefused(int err) { return unsupported(err) || err == EISDIR || err == ENOENT; }

// The tries at a free hidden name before giving up; each name is random, so a
// clash means something is wrong with the folder.
constexpr int kHiddenNameTries = 16;

// A complete file, flushed to stable storage with its final mode, waiting for
// its name: unnamed (still open at fd; a killed process leaves nothing of it)
// or, where the file system has no unnamed files, closed at a named
// temporary path.
struct pendingFile {
  int fd = -1;
  std::string folder;
  std::string path;  // empty for an unnamed file

  bool unnamed() const { return path.empty(); }
  // How errors name the file: its path, or for an unnamed one the pattern
  // of temporary names in its folder.
  std::string shown() const {
    return unnamed() ? base::JoinPath(folder, std::string(kTempPrefix) + "*") : path;
  }
};

// Closes an unnamed file once it has its name or is given up. Its content
// was flushed before, so nothing can be lost at the close and its error is
// not looked at.
struct closeOnExit {
  int fd;
  ~closeOnExit() {
    if (fd >= 0) fileOps().close(fd);
  }
};

using producer = std::function<base::Expected<void>(const ChunkWriter&)>;

base::Expected<pendingFile> writeTemp(std::string_view folder, const producer& produce,
                                      mode_t mode) {
  const FileOps& ops = fileOps();
  pendingFile f{.fd = -1, .folder = std::string(folder), .path = {}};
  const std::string dir = folder.empty() ? std::string(".") : f.folder;
  f.fd = ops.openUnnamed(dir.c_str(), 0600);
  if (f.fd < 0) {
    int err = errno;
    if (!unnamedRefused(err)) return base::Unexpected(base::PathError("open", f.shown(), err));
    std::string tmpl = base::JoinPath(folder, std::string(kTempPrefix) + "XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    f.fd = ops.mkstemp(buf.data());
    if (f.fd < 0) {
      err = errno;
      return base::Unexpected(base::PathError("open", f.shown(), err));
    }
    f.path = buf.data();
  }
  const std::string shown = f.shown();
  std::optional<base::Error> failure;
  // Long content is sent on to the disk while more of it is produced.
  off_t written = 0;
  off_t handedOn = 0;
  auto write = [&](std::string_view chunk) -> base::Expected<void> {
    ORVINTA_RETURN_IF_ERROR(writeAll(f.fd, shown, chunk));
    written += static_cast<off_t>(chunk.size());
    if (written - handedOn >= kWritebackBytes && ops.startWriteback) {
      ops.startWriteback(f.fd, handedOn, written - handedOn);
      handedOn = written;
    }
    return {};
  };
  if (auto w = produce(write); !w) failure = w.error();
  if (!failure && ops.fchmod(f.fd, lessUmask(mode)) != 0) {
    failure = base::PathError("chmod", shown, errno);
  }
  if (!failure && ops.fsync(f.fd) != 0) failure = base::PathError("sync", shown, errno);
  if (f.unnamed()) {
    // Stays open: only its descriptor can give it a name.
    if (failure) {
      ops.close(f.fd);
      return base::Unexpected(*failure);
    }
    return f;
  }
  if (ops.close(f.fd) != 0 && !failure) failure = base::PathError("close", shown, errno);
  f.fd = -1;
  if (failure) {
    ops.unlink(f.path.c_str());
    return base::Unexpected(*failure);
  }
  return f;
}

// The producer of bytes that are there already.
producer whole(std::string_view bytes) {
  return [bytes](const ChunkWriter& write) { return write(bytes); };
}

// The stem cut at a character boundary so that candidate n's page name and
// its sidecar's name fit kMaxFileNameBytes; unchanged when they fit.
std::string_view fittedStem(std::string_view stem, size_t n) {
  std::string suffix = candidateName("", n, kSidecarExt);
  if (stem.size() + suffix.size() <= kMaxFileNameBytes) return stem;
  return base::CutBytes(stem, kMaxFileNameBytes - suffix.size());
}

// Whether the run artifact's name beside a candidate page is in use: a page
// must never take a name beside an artifact it does not belong to.
bool sidecarTaken(const std::string& pagePath) {
  struct stat st;
  return ::lstat(SidecarPath(pagePath).c_str(), &st) == 0;
}

std::string candidatePath(std::string_view folder, std::string_view stem, size_t n) {
  return base::JoinPath(folder, candidateName(fittedStem(stem, n), n, kPageExt));
}

// Exclusive creation of the name, written in place, for file systems that
// can neither rename without replacing nor link.
base::Expected<std::string> writeInPlace(std::string_view folder, std::string_view stem,
                                         std::string_view bytes) {
  ORVINTA_ASSIGN_OR_RETURN(reservedFile f, reserveOutPath(folder, stem));
  if (auto w = writeExclusive(f, bytes); !w) {
    fileOps().unlink(f.path.c_str());
    return base::Unexpected(w.error());
  }
  return f.path;
}

// Links an unnamed file to a fresh hidden name in its folder.
base::Expected<std::string> linkHidden(const pendingFile& f) {
  static constexpr char kHex[] = "0123456789abcdef";
  const FileOps& ops = fileOps();
  std::string path;
  int err = EEXIST;
  for (int i = 0; i < kHiddenNameTries && err == EEXIST; ++i) {
    uint8_t random[8];
    ORVINTA_RETURN_IF_ERROR(base::CryptoRandom(random));
    std::string name(kTempPrefix);
    for (uint8_t b : random) {
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
    path = base::JoinPath(f.folder, name);
    if (ops.linkFd(f.fd, path.c_str()) == 0) return path;
    err = errno;
  }
  return base::Unexpected(base::LinkError("link", f.shown(), path, err));
}

// Gives a pending file the name target, replacing what is there in one step.
base::Expected<void> placeReplacing(pendingFile f, const std::string& target,
                                    const std::function<void()>& beforePlace) {
  const FileOps& ops = fileOps();
  if (beforePlace) beforePlace();
  if (!f.unnamed()) {
    if (ops.rename(f.path.c_str(), target.c_str()) != 0) {
      int err = errno;
      ops.unlink(f.path.c_str());
      return base::Unexpected(base::LinkError("rename", f.path, target, err));
    }
    return {};
  }
  closeOnExit closer{f.fd};
  // A free target takes the file directly; a link cannot replace, so an
  // existing one is replaced by a rename from a hidden name. Only a kill in
  // between those two calls can leave the hidden name behind.
  if (ops.linkFd(f.fd, target.c_str()) == 0) return {};
  int err = errno;
  if (err != EEXIST) return base::Unexpected(base::LinkError("link", f.shown(), target, err));
  ORVINTA_ASSIGN_OR_RETURN(std::string hidden, linkHidden(f));
  if (ops.rename(hidden.c_str(), target.c_str()) != 0) {
    err = errno;
    ops.unlink(hidden.c_str());
    return base::Unexpected(base::LinkError("rename", hidden, target, err));
  }
  return {};
}

}  // namespace

const FileOps& systemFileOps() {
  static const FileOps ops{
      .open = [](const char* p, int flags, mode_t mode) { return ::open(p, flags, mode); },
      .openUnnamed =
          [](const char* folder, mode_t mode) {
            int fd = ::open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
            if (fd < 0) return -1;
            // The name is given through /proc; without it the file could
            // never be named, so it is refused before anything is written.
            struct stat st;
            if (::stat(procFdPath(fd).c_str(), &st) != 0) {
              ::close(fd);
              errno = EOPNOTSUPP;
              return -1;
            }
            return fd;
          },
      .linkFd =
          [](int fd, const char* to) {
            return ::linkat(AT_FDCWD, procFdPath(fd).c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW);
          },
      .mkstemp = [](char* tmpl) { return ::mkostemp(tmpl, O_CLOEXEC); },
      .write = [](int fd, const void* b, size_t n) { return ::write(fd, b, n); },
      .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      .fsync = [](int fd) { return ::fsync(fd); },
      .startWriteback =
          [](int fd, off_t offset, off_t bytes) {
            return ::sync_file_range(fd, offset, bytes, SYNC_FILE_RANGE_WRITE);
          },
      .close = [](int fd) { return ::close(fd); },
      .rename = [](const char* a, const char* b) { return ::rename(a, b); },
      .renameNoReplace =
          [](const char* a, const char* b) {
            return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE);
          },
      .link = [](const char* a, const char* b) { return ::link(a, b); },
      .unlink = [](const char* p) { return ::unlink(p); },
  };
  return ops;
}

const FileOps& fileOps() {
  const FileOps* ops = installedOps.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : systemFileOps();
}

ScopedFileOps::ScopedFileOps(const FileOps& ops)
    : prev_(installedOps.exchange(&ops, std::memory_order_acq_rel)) {}
ScopedFileOps::~ScopedFileOps() { installedOps.store(prev_, std::memory_order_release); }

std::string_view baseNameOf(std::string_view name) {
  std::string_view base = name;
  while (!base.empty() && isSeparator(base.back())) base.remove_suffix(1);
  for (size_t i = base.size(); i > 0; --i) {
    if (isSeparator(base[i - 1])) {
      base.remove_prefix(i);
      break;
    }
  }
  return base;
}

std::string outStem(std::string_view inputName) {
  if (inputName.empty() || inputName == "-") return "orvinta";
  std::string_view base = baseNameOf(inputName);
  std::string_view ext = extensionOf(inputName);
  if (!ext.empty() && base.ends_with(ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

std::string AutoOutStem(std::string_view inputName, std::string_view kind, const base::Time& t) {
  base::Civil c = t.Local();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04lld%02d%02d-%02d%02d%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string tail = "-";
  tail += kind;
  tail += '-';
  tail += stamp;
  std::string head = outStem(inputName);
  // Room for the tail, a "-N" and the longer of the two extensions.
  const size_t fixed = tail.size() + kNameNumberReserve + kSidecarExt.size();
  if (head.size() + fixed > kMaxFileNameBytes) {
    head = std::string(
        base::CutBytes(head, fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0));
  }
  return head + tail;
}

std::string candidateName(std::string_view stem, size_t n, std::string_view ext) {
  std::string name(stem);
  if (n > 1) {
    name += '-';
    name += std::to_string(n);
  }
  name.append(ext);
  return name;
}

base::Expected<void> writeAll(int fd, std::string_view path, std::string_view bytes) {
  const FileOps& ops = fileOps();
  size_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = std::min(bytes.size() - done, kMaxWriteChunk);
    ssize_t n = ops.write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathError("write", path, errno));
    }
    if (n == 0) return base::Unexpected(base::PathError("write", path, EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Expected<reservedFile> reserveOutPath(std::string_view folder, std::string_view stem) {
  const FileOps& ops = fileOps();
  for (size_t n = 1;; ++n) {
    std::string path = candidatePath(folder, stem, n);
    if (sidecarTaken(path)) continue;
    int fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPageMode);
    if (fd >= 0) return reservedFile{fd, std::move(path)};
    int err = errno;
    if (err != EEXIST) return base::Unexpected(base::PathError("open", path, err));
  }
}

base::Expected<void> writeExclusive(const reservedFile& f, std::string_view bytes) {
  const FileOps& ops = fileOps();
  std::optional<base::Error> failure;
  if (auto w = writeAll(f.fd, f.path, bytes); !w) failure = w.error();
  if (!failure && ops.fsync(f.fd) != 0) failure = base::PathError("sync", f.path, errno);
  if (ops.close(f.fd) != 0 && !failure) failure = base::PathError("close", f.path, errno);
  if (failure) return base::Unexpected(*failure);
  return {};
}

base::Expected<std::string> WriteAutoNamed(std::string_view folder, std::string_view stem,
                                           std::string_view bytes) {
  const FileOps& ops = fileOps();
  ORVINTA_ASSIGN_OR_RETURN(pendingFile tmp, writeTemp(folder, whole(bytes), kPageMode));
  if (tmp.unnamed()) {
    closeOnExit closer{tmp.fd};
    for (size_t n = 1;; ++n) {
      std::string path = candidatePath(folder, stem, n);
      if (sidecarTaken(path)) continue;
      if (ops.linkFd(tmp.fd, path.c_str()) == 0) return path;
      int err = errno;
      if (err == EEXIST) continue;
      return base::Unexpected(base::LinkError("link", tmp.shown(), path, err));
    }
  }
  bool useLink = false;
  for (size_t n = 1;; ++n) {
    std::string path = candidatePath(folder, stem, n);
    if (sidecarTaken(path)) continue;
    if (!useLink) {
      if (ops.renameNoReplace(tmp.path.c_str(), path.c_str()) == 0) return path;
      int err = errno;
      if (err == EEXIST) continue;
      if (!unsupported(err)) {
        ops.unlink(tmp.path.c_str());
        return base::Unexpected(base::LinkError("rename", tmp.path, path, err));
      }
      useLink = true;
    }
    if (ops.link(tmp.path.c_str(), path.c_str()) == 0) {
      ops.unlink(tmp.path.c_str());
      return path;
    }
    int err = errno;
    if (err == EEXIST) continue;
    ops.unlink(tmp.path.c_str());
    if (unsupported(err) || err == EPERM) return writeInPlace(folder, stem, bytes);
    return base::Unexpected(base::LinkError("link", tmp.path, path, err));
  }
}

base::Expected<void> WriteAtomic(std::string_view path, std::string_view bytes, mode_t mode,
                                 const std::function<void()>& beforePlace) {
  ORVINTA_ASSIGN_OR_RETURN(pendingFile tmp, writeTemp(base::PathDir(path), whole(bytes), mode));
  return placeReplacing(std::move(tmp), std::string(path), beforePlace);
}

base::Expected<void> WriteAtomicStream(std::string_view path, mode_t mode,
                                       const producer& produce) {
  ORVINTA_ASSIGN_OR_RETURN(pendingFile tmp, writeTemp(base::PathDir(path), produce, mode));
  return placeReplacing(std::move(tmp), std::string(path), {});
}

std::string SidecarPath(std::string_view reportPath) {
  std::string_view ext = extensionOf(reportPath);
  std::string out(reportPath.substr(0, reportPath.size() - ext.size()));
  out.append(kSidecarExt);
  return out;
}

}  // namespace orvinta::report
