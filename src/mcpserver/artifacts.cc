#include "mcpserver/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/random.h"
#include "base/regex.h"
#include "base/sha256.h"
#include "mcpserver/http_util.h"

namespace orvinta::mcpserver {

namespace {

constexpr std::string_view kPrefix = "/artifacts/";
constexpr std::string_view kCacheControl = "private, max-age=3600";
// Random bytes of a run identifier.
constexpr size_t kRunIDBytes = 16;
constexpr mode_t kDirMode = 0755;

SysTime mtimeOf(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

base::Expected<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::Unexpected(base::PathError("realpath", path, errno));
  }
  return std::string(buf);
}

void notFound(HTTPResponse& res) { plainError(res, 404, kNotFound); }

// One range of a Range header: first and last byte positions, -1 where the
// form leaves one out ("500-" has no last, "-500" is the last 500 bytes and
// has no first).
using ByteRange = std::pair<int64_t, int64_t>;

// A decimal position of at most 18 digits; -1 for an empty text; nothing
// for anything else.
std::optional<int64_t> rangePos(std::string_view s) {
  if (s.empty()) return -1;
  if (s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The ranges of a "bytes=" Range header in order; nothing when it does not
// read (another unit, a bad number, a first position after the last).
std::optional<std::vector<ByteRange>> parseRanges(std::string_view h) {
  constexpr std::string_view kUnit = "bytes=";
  if (h.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  h.remove_prefix(kUnit.size());
  std::vector<ByteRange> out;
  while (true) {
    size_t comma = h.find(',');
    std::string_view item = h.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      auto first = rangePos(item.substr(0, dash));
      auto last = rangePos(item.substr(dash + 1));
      if (!first || !last || (*first < 0 && *last < 0) ||
          (*first >= 0 && *last >= 0 && *last < *first)) {
        return std::nullopt;
      }
      out.emplace_back(*first, *last);
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

enum class Cond { kNone, kTrue, kFalse };

// An entity-tag list matches when it holds "*": the files carry no tags.
bool listHoldsStar(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The request's preconditions against a file modified at modSec (whole
// seconds), in the order of RFC 9110 section 13.2.2: 412 or 304 when one
// decides the answer; otherwise whether a Range header still applies.
struct Preconditions {
  int status = 0;  // 304 or 412 when the answer is decided
  bool useRange = true;
};

Preconditions checkPreconditions(const HTTPRequest& req, int64_t modSec) {
  Preconditions p;
  bool getOrHead = req.method == "GET" || req.method == "HEAD";
  Cond c = Cond::kNone;
  if (req.hasHeader("If-Match")) {
    c = listHoldsStar(req.header("If-Match")) ? Cond::kTrue : Cond::kFalse;
  } else if (req.hasHeader("If-Unmodified-Since")) {
    if (auto t = parseHTTPDate(req.header("If-Unmodified-Since"))) {
      c = modSec <= *t ? Cond::kTrue : Cond::kFalse;
    }
  }
  if (c == Cond::kFalse) {
    p.status = 412;
    return p;
  }
  if (req.hasHeader("If-None-Match")) {
    if (listHoldsStar(req.header("If-None-Match"))) {
      p.status = getOrHead ? 304 : 412;
      return p;
    }
  } else if (getOrHead && req.hasHeader("If-Modified-Since")) {
    if (auto t = parseHTTPDate(req.header("If-Modified-Since")); t && modSec <= *t) {
      p.status = 304;
      return p;
    }
  }
  if (req.hasHeader("If-Range")) {
    std::string_view ir = req.header("If-Range");
    auto t = parseHTTPDate(ir);
    p.useRange = getOrHead && t && *t == modSec;
  }
  return p;
}

}  // namespace

bool isRunID(std::string_view s) {
  static const base::Regex runIDPattern("^[0-9a-f]{32}$");
  return runIDPattern.FullMatch(s);
}

base::Expected<std::unique_ptr<ArtifactStore>> newArtifactStore(std::string_view dir,
                                                                base::Duration ttl, NowFunc now) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(dir), ec);
  if (ec) return base::Unexpected(ec.message());
  std::string root = abs.lexically_normal().string();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  if (auto ok = base::MkdirAll(root, kDirMode); !ok) {
    return base::Unexpected(base::WithPrefix("create artifact dir " + root + ": ", ok.error()));
  }
  auto resolved = realPath(root);
  if (!resolved) {
    return base::Unexpected(
        base::WithPrefix("resolve artifact dir " + root + ": ", resolved.error()));
  }
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<ArtifactStore>(
      new ArtifactStore(std::move(root), std::move(*resolved), ttl, std::move(now)));
}

base::Expected<ArtifactStore::Run> ArtifactStore::newRun() {
  std::array<uint8_t, kRunIDBytes> bytes{};
  if (auto ok = base::CryptoRandom(bytes); !ok) {
    return base::Unexpected(base::WithPrefix("run id: ", ok.error()));
  }
  Run run;
  run.id =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  run.dir = runDir(run.id);
  if (auto ok = base::MkdirAll(run.dir, kDirMode); !ok) {
    return base::Unexpected(base::WithPrefix("create run dir: ", ok.error()));
  }
  std::lock_guard<std::mutex> lock(mu_);
  active_.insert(run.id);
  return run;
}

void ArtifactStore::releaseRun(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  active_.erase(std::string(id));
}

std::string ArtifactStore::runDir(std::string_view id) const { return join(dir_, id); }

void ArtifactStore::ServeHTTP(const HTTPRequest& req, HTTPResponse& res) const {
  if (req.method != "GET" && req.method != "HEAD") {
    res.setHeader("Allow", "GET, HEAD");
    plainError(res, 405, "method not allowed\n");
    return;
  }
  std::string_view path = req.path;
  if (path.substr(0, kPrefix.size()) != kPrefix) return notFound(res);
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return notFound(res);
  std::string_view id = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  if (!isRunID(id)) return notFound(res);
  auto file = std::find_if(artifactFiles.begin(), artifactFiles.end(),
                           [&](const ArtifactFile& f) { return f.name == name; });
  if (file == artifactFiles.end()) return notFound(res);

  std::string folder = runDir(id);
  std::string filePath = join(folder, name);
  struct stat link {};
  if (::lstat(filePath.c_str(), &link) != 0 || !S_ISREG(link.st_mode)) return notFound(res);
  auto resolved = realPath(filePath);
  std::string inside = join(rootResolved_, id) + "/";
  if (!resolved || (*resolved + "/").compare(0, inside.size(), inside) != 0) return notFound(res);
  // Expired folders are not served, whether or not a sweep came by yet.
  struct stat dirStat {};
  if (::lstat(folder.c_str(), &dirStat) != 0 || mtimeOf(dirStat) <= now_() - ttl_) {
    return notFound(res);
  }

  auto open = std::make_shared<FileBody>();
  open->fd = ::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // The file opened must be the one examined: no swap between the checks
  // and the open.
  if (open->fd < 0 || ::fstat(open->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_dev != link.st_dev || st.st_ino != link.st_ino) {
    return notFound(res);
  }

  const int64_t modSec = st.st_mtim.tv_sec;
  const auto size = static_cast<int64_t>(st.st_size);
  res.setHeader("Cache-Control", kCacheControl);
  res.setHeader("Last-Modified", formatHTTPDate(modSec));
  res.setHeader("Accept-Ranges", "bytes");

  Preconditions pre = checkPreconditions(req, modSec);
  if (pre.status != 0) {
    res.status = pre.status;
    if (pre.status == 412) plainError(res, 412, "precondition failed\n");
    return;
  }

  int64_t offset = 0;
  int64_t length = size;
  res.status = 200;
  if (pre.useRange && req.hasHeader("Range")) {
    auto ranges = parseRanges(req.header("Range"));
    if (!ranges) {
      plainError(res, 416, "invalid range\n");
      return;
    }
    // The satisfiable ranges, clamped to the file.
    std::vector<ByteRange> ok;
    for (auto [first, last] : *ranges) {
      int64_t from, to;
      if (first < 0) {
        if (last <= 0) continue;
        from = std::max<int64_t>(0, size - last);
        to = size - 1;
      } else {
        if (first >= size) continue;
        from = first;
        to = last < 0 || last >= size ? size - 1 : last;
      }
      ok.emplace_back(from, to);
    }
    if (ok.empty()) {
      res.setHeader("Content-Range", "bytes */" + std::to_string(size));
      plainError(res, 416, "invalid range: failed to overlap\n");
      return;
    }
    // Several ranges are answered with the whole file, which a client may
    // always receive instead.
    if (ok.size() == 1) {
      offset = ok[0].first;
      length = ok[0].second - ok[0].first + 1;
      res.status = 206;
      res.setHeader("Content-Range", "bytes " + std::to_string(ok[0].first) + "-" +
                                         std::to_string(ok[0].second) + "/" + std::to_string(size));
    }
  }
  res.setContent("", file->contentType);
  if (length == 0) return;
  open->offset = offset;
  open->length = length;
  res.file = std::move(open);
}

SweepResult ArtifactStore::sweep(SysTime now) {
  std::unordered_set<std::string> active;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (lastSwp_ && now - *lastSwp_ < kSweepInterval) return {};
    lastSwp_ = now;
    active = active_;
  }
  SweepResult r;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return {0, 1};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!isRunID(name) || active.count(std::string(name)) != 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(join(dir_, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  const SysTime cutoff = now - ttl_;
  for (const std::string& name : names) {
    std::string path = join(dir_, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      ++r.failures;
      continue;
    }
    if (mtimeOf(st) > cutoff) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      ++r.failures;
    } else {
      ++r.removed;
    }
  }
  return r;
}

}  // namespace orvinta::mcpserver
