#pragma once

// The artifact store of the HTTP transport: one folder per tool run under a
// root folder, the set of runs whose call has not returned, the handler that
// serves the two files of a run under "/artifacts/<run id>/<name>", and the
// sweep that removes run folders older than the time to live.
//
// A run folder expires when its last change (the last file written into it)
// lies at or before now minus the time to live. From then on the handler
// answers 404 for its files, and a sweep removes it unless its run is still
// active. Sweeps run at most once a minute.
//
// Thread safety: every member may be called from several threads at once;
// the lock guards only the active set and the last sweep time and is never
// held while touching the disk.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/duration.h"
#include "base/error.h"
#include "mcpserver/http_message.h"

namespace orvinta::mcpserver {

using SysTime = std::chrono::system_clock::time_point;
// The store's clock; tests pass their own.
using NowFunc = std::function<SysTime()>;

struct ArtifactFile {
  std::string_view name;
  std::string_view contentType;
};
// The only files served, with their content types.
inline constexpr std::array<ArtifactFile, 2> artifactFiles = {{
    {"report.html", "text/html; charset=utf-8"},
    {"report.run.json", "application/json"},
}};

// The form of a run identifier: 32 lower-case hexadecimal digits.
bool isRunID(std::string_view s);

// Sweeps are at least this far apart.
inline constexpr std::chrono::seconds kSweepInterval{60};

struct SweepResult {
  int removed = 0;
  int failures = 0;
};

class ArtifactStore {
 public:
  struct Run {
    std::string id;   // 32 lower-case hexadecimal digits
    std::string dir;  // the run's folder
  };

  // A new run identifier from the cryptographic random source and its
  // folder (mode 0755), the run marked active. Errors: "run id: %w",
  // "create run dir: %w".
  base::Expected<Run> newRun();
  // The run is no longer active; its folder stays.
  void releaseRun(std::string_view id);
  // The root joined with the identifier.
  std::string runDir(std::string_view id) const;

  // The handler of the "/artifacts/" subtree: GET and HEAD of
  // /artifacts/<run id>/<file> for the two files of an unexpired run that
  // really lie inside that run's folder under the real root (no link at the
  // file's own name, no link out of the root), answered with the open file
  // as the body (res.file) and Last-Modified, conditional requests and one
  // byte range. Other methods: 405 with "Allow: GET, HEAD"; a Range header
  // that does not read: 416 "invalid range"; anything else wrong: 404 "404
  // page not found". Runs no longer than a few file-system calls.
  void ServeHTTP(const HTTPRequest& req, HTTPResponse& res) const;

  // Removes the expired run folders that are not active: only folders whose
  // names are run identifiers, each with everything in it. Does nothing when
  // the last sweep began less than kSweepInterval before now. Counts the
  // folders removed and the folders (or the listing) that failed.
  SweepResult sweep(SysTime now);

  const std::string& dir() const noexcept { return dir_; }
  const std::string& rootResolved() const noexcept { return rootResolved_; }
  base::Duration ttl() const noexcept { return ttl_; }
  // The current time of the store's clock.
  SysTime now() const { return now_(); }

 private:
  friend base::Expected<std::unique_ptr<ArtifactStore>> newArtifactStore(std::string_view,
                                                                         base::Duration, NowFunc);
  ArtifactStore(std::string dir, std::string resolved, base::Duration ttl, NowFunc now)
      : dir_(std::move(dir)), ttl_(ttl), rootResolved_(std::move(resolved)), now_(std::move(now)) {}

  std::string dir_;
  base::Duration ttl_;
  std::string rootResolved_;
  NowFunc now_;
  mutable std::mutex mu_;
  std::optional<SysTime> lastSwp_;  // when the last sweep began
  std::unordered_set<std::string> active_;
};

// Opens the store on folder (made absolute, created with its parents, every
// link in it resolved once) with the time to live; now defaults to the
// system clock. Errors: the platform's error for a path that cannot be made
// absolute, "create artifact dir %s: %w", "resolve artifact dir %s: %w".
base::Expected<std::unique_ptr<ArtifactStore>> newArtifactStore(std::string_view dir,
                                                                base::Duration ttl,
                                                                NowFunc now = {});

}  // namespace orvinta::mcpserver
