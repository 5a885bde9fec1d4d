#include "base/fs.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file.h"

namespace orvinta::base {

namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The mask from /proc/self/status, which reads it without changing it; where
// that is not available, the classic set-and-restore.
mode_t readUmask() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t at = text.find("\nUmask:");
    if (at != std::string::npos) {
      mode_t mask = 0;
      size_t i = at + 7;
      while (i < text.size() && (text[i] == '\t' || text[i] == ' ')) ++i;
      bool any = false;
      while (i < text.size() && text[i] >= '0' && text[i] <= '7') {
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(text[i] - '0'));
        ++i;
        any = true;
      }
      if (any) return mask & 0777;
    }
  }
  mode_t old = ::umask(022);
  ::umask(old);
  return old & 0777;
}

// Read during static initialisation, before any thread of the program runs.
const mode_t kProcessUmask = readUmask();

}  // namespace

mode_t ProcessUmask() noexcept { return kProcessUmask; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(ErrnoText(err));
  return Error::WithPayload(std::move(text), PathFailure{std::string(op), std::string(path), err});
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string text;
  text.reserve(op.size() + from.size() + to.size() + 40);
  text.append(op);
  text.push_back(' ');
  text.append(from);
  text.push_back(' ');
  text.append(to);
  text.append(": ");
  text.append(ErrnoText(err));
  return Error::WithPayload(std::move(text), PathFailure{std::string(op), std::string(from), err});
}

int ErrnoOf(const Error& e) noexcept {
  const PathFailure* f = e.As<PathFailure>();
  return f == nullptr ? 0 : f->Errno;
}

Expected<void> MkdirAll(std::string_view path, mode_t mode) {
  std::string full(path);
  if (full.empty()) return Unexpected(PathError("mkdir", full, ENOENT));
  if (isDir(full)) return {};
  // Each prefix that ends just before a separator (runs of separators
  // count once), then the whole path.
  size_t pos = 0;
  while (pos < full.size()) {
    size_t next = full.find('/', pos);
    if (next == 0) {  // the root
      pos = 1;
      continue;
    }
    size_t end = next == std::string::npos ? full.size() : next;
    if (end > pos) {
      std::string prefix = full.substr(0, end);
      if (::mkdir(prefix.c_str(), mode) != 0) {
        int err = errno;
        if (err != EEXIST) return Unexpected(PathError("mkdir", prefix, err));
        if (!isDir(prefix)) return Unexpected(PathError("mkdir", prefix, ENOTDIR));
      }
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return {};
}

Expected<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Unexpected("$HOME is not defined");
}

}  // namespace orvinta::base
