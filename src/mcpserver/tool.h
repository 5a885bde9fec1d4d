#pragma once

// The pieces of the tool generate_report that stand on their own: the
// success answer of a call and its file references, the error answers, the
// mapping of run errors to stable codes, file URIs, and the run slots. The
// call itself (handleCall and its steps) is a member of Server (server.h).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jsonx/fields.h"
#include "jsonx/value.h"
#include "mcpserver/errors.h"
#include "mcpserver/params.h"
#include "mcpserver/protocol.h"

namespace orvinta::report {
struct Result;
}  // namespace orvinta::report

namespace orvinta::mcpserver {

inline constexpr std::string_view kReportFileName = "report.html";
inline constexpr std::string_view kRunArtifactFileName = "report.run.json";
inline constexpr std::string_view kReportMediaType = "text/html";
inline constexpr std::string_view kRunArtifactMediaType = "application/json";

// A reference to one produced file; every member is left out when empty.
struct artifactRef {
  std::string URI;
  std::string Path;  // an absolute local path, standard input/output only
  std::string MediaType;
  int64_t Bytes = 0;  // the page's size; never set for the run artifact
  friend bool operator==(const artifactRef&, const artifactRef&) = default;
};
constexpr auto JSONFields(jsonx::Tag<artifactRef>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("uri", &artifactRef::URI, kOmitEmpty),
                       Field("path", &artifactRef::Path, kOmitEmpty),
                       Field("media_type", &artifactRef::MediaType, kOmitEmpty),
                       Field("bytes", &artifactRef::Bytes, kOmitEmpty));
}

// The success answer of a call.
struct toolResult {
  std::string RunID;   // HTTP only
  std::string Status;  // "ok" or "degraded"
  std::optional<artifactRef> Report;
  std::optional<artifactRef> RunArtifact;
  std::vector<std::string> Warnings;

  // Indented by two spaces, "<", ">" and "&" escaped.
  std::string json() const;
  // The same object as a free-form value (written and read back).
  jsonx::Value Structured() const;
  friend bool operator==(const toolResult&, const toolResult&) = default;
};
constexpr auto JSONFields(jsonx::Tag<toolResult>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(Field("run_id", &toolResult::RunID, kOmitEmpty),
                       Field("status", &toolResult::Status),
                       Field("report", &toolResult::Report, kOmitEmpty),
                       Field("run_artifact", &toolResult::RunArtifact, kOmitEmpty),
                       Field("warnings", &toolResult::Warnings, kOmitEmpty));
}

// Steps 1 and 2 of a call: the raw arguments (blank: null) must be one JSON
// value ("arguments are not JSON: %v"), then decodeParams.
base::Expected<toolParams> readArguments(std::string_view arguments, bool allowMetaPath);

// The "file" URI of a local path: backslashes become slashes, the host is
// empty and the path is escaped as a URL path ("/tmp/a b.html" gives
// "file:///tmp/a%20b.html"). A path that does not begin with a slash (a
// drive-letter path) gets one in front, so "C:\r.html" gives
// "file:///C:/r.html".
std::string fileURI(std::string_view path);

// An Error with a stable code for any failure of a call, in this order: an
// Error anywhere in the chain as it is; the context's cancellation anywhere
// in the chain as kCancelled "run cancelled"; otherwise by the exit code of
// the chain (2 parse_failed, 3 llm_auth with the model's authentication
// failure in the chain else llm_config, 4 llm_timeout with the model's
// timeout in the chain else llm_failed, 5 artifact_write_failed, any other
// internal), with the error's text as message and the error as cause. A
// deadline is never a cancellation.
Error mapRunError(const base::Error& err);

// The error answer of a call: the error mapped, its text as the one text
// block, the error flag set, and {"error":{"code","message"}} as structured
// content.
ToolResult errorResult(const base::Error& err);
// The same with "result" beside "error" when the result names a run or a
// page.
ToolResult errorResultWithResult(const base::Error& err, const toolResult& result);

// The answer of a finished run (steps 7 to 9 of a call): the result's JSON as
// the first text block and as structured content; with includeHTML the page
// as a second block, or html_inline_too_large with the result attached when
// the page is longer than inlineLimit bytes. page is moved into the answer
// when it goes inline.
ToolResult finishedCall(const toolResult& result, std::string page, bool includeHTML,
                        int64_t inlineLimit);

// Run slots: a counting queue with a fixed number of places. Callers are
// served in arrival order; a waiting caller gives up when its context ends.
// Thread-safe.
class runSlots {
 public:
  explicit runSlots(int places);
  runSlots(const runSlots&) = delete;
  runSlots& operator=(const runSlots&) = delete;

  // Takes a place, waiting until one is free or ctx is done; ctx's error
  // when it ended first. When both happen at once either may win.
  base::Expected<void> Acquire(const base::Context& ctx);
  // Gives a place back; the longest waiting caller gets it.
  void Release();

  int Places() const noexcept { return places_; }
  int InUse() const;
  int Waiting() const;

 private:
  struct waiter {
    bool granted = false;  // a place was handed over
    bool woken = false;    // the context was cancelled
  };
  const int places_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int inUse_ = 0;
  std::deque<std::shared_ptr<waiter>> queue_;
};

// How often a caller waiting for a run slot looks at its context again, for
// a deadline that passed without a cancellation waking it.
inline constexpr std::chrono::milliseconds kSlotPollInterval{100};

}  // namespace orvinta::mcpserver
