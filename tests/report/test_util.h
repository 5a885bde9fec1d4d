#pragma once

// Helpers of the report tests: temporary folders, file listings and a
// progress sink that records what it is told.
//
// A run's page and its artifact are written in a folder of the test: when
// the folder goes, every artifact in it beside its page must replay to that
// page through the real program.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"
#include "support/replay_check.h"
#include "support/temp_dir.h"

namespace orvinta::report::testutil {

using testsupport::readFile;
using testsupport::writeFile;

// A scratch folder whose run artifacts replay to their pages.
class TempDir : public testsupport::TempDir {
 public:
  ~TempDir() {
    if (replayCheck_) testsupport::expectArtifactsReplay(ORVINTA_PROGRAM, path());
  }
  // For a folder whose artifacts the test edits or cuts short itself.
  void SkipReplayCheck() { replayCheck_ = false; }

 private:
  bool replayCheck_ = true;
};

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A sink with the two properties a run relies on (a Start while a stage runs
// is ignored; Done and Fail without a stage do nothing) that records what
// took effect as "start L", "update L", "done L" and "fail L", every message
// line, and counts every Done and Fail call. Calls may come from several
// threads; read the records once the run is over.
class recordingSink final : public Progress {
 public:
  void Done() override { end("done ", doneCalls); }
  void Fail() override { end("fail ", failCalls); }
  void Message(std::string_view line) override {
    std::lock_guard lock(mu_);
    messages.emplace_back(line);
  }
  void Start(std::string_view label) override {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    label_ = label;
    events.push_back("start " + label_);
  }
  void Update(std::string_view label) override {
    std::lock_guard lock(mu_);
    events.push_back("update " + std::string(label));
  }

  // The messages that contain part.
  std::vector<std::string> messagesWith(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& m : messages) {
      if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  std::vector<std::string> events;
  std::vector<std::string> messages;
  int doneCalls = 0;
  int failCalls = 0;

 private:
  void end(const char* what, int& calls) {
    std::lock_guard lock(mu_);
    ++calls;
    if (!running_) return;
    events.push_back(what + label_);
    running_ = false;
  }

  mutable std::mutex mu_;
  bool running_ = false;
  std::string label_;
};

// The messages of a sink that contain part.
inline std::vector<std::string> messagesWith(const recordingSink& sink, std::string_view part) {
  return sink.messagesWith(part);
}

}  // namespace orvinta::report::testutil
