#pragma once

// Shared pieces of the server tests: scratch folders and a stand-in tool.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "mcpserver/protocol.h"
#include "support/temp_dir.h"

namespace orvinta::mcpserver::testing {

using testsupport::TempDir;
using testsupport::writeFile;

// Sets a file's or folder's modification time without following a link;
// false when that fails.
inline bool setMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A stand-in for the report tool. The arguments text decides:
//   "wait" (a JSON string): blocks until the call is cancelled, then answers
//     an error result "cancelled";
//   "scopes": answers which of run, artifacts and url the caller may use;
//   "fail": answers an error result "failed";
//   anything else: answers the arguments text itself as a text block, with
//     {"echo": true} as structured content.
struct StandIn {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> cancelled{0};

  ToolHandler handler() {
    return [this](const RequestContext& rc, std::string_view args) {
      ++calls;
      ++running;
      ToolResult r;
      if (args == "\"wait\"") {
        while (!rc.ctx.Done()) (void)rc.ctx.Sleep(std::chrono::milliseconds(20));
        ++cancelled;
        r.text.push_back("cancelled");
        r.isError = true;
      } else if (args == "\"fail\"") {
        r.text.push_back("failed");
        r.isError = true;
      } else if (args == "\"scopes\"") {
        std::string s;
        for (std::string_view scope : {"run", "artifacts", "url"}) {
          if (scopeAllowed(rc, scope)) s += std::string(scope) + " ";
        }
        r.text.push_back(s);
      } else {
        r.text.push_back(std::string(args));
        jsonx::ValueBuilder b;
        b.BeginObject();
        b.Key("echo");
        b.Bool(true);
        b.EndObject();
        r.structured = std::move(b).Finish();
      }
      --running;
      return r;
    };
  }
};

inline jsonx::Value objectSchema() {
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("type");
  b.String("object");
  b.EndObject();
  return std::move(b).Finish();
}

}  // namespace orvinta::mcpserver::testing
