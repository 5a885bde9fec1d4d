#pragma once

// Helpers of the command-line tests: temporary folders, files, a clean
// environment, and the real program run as a new user would run it.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/replay_check.h"
#include "support/temp_dir.h"

namespace orvinta::cli::testing {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Every variable the model settings read, and the configuration folder.
inline const std::vector<std::string>& settingVariables() {
  static const std::vector<std::string> v = {
      "LLM_BASE_URL",        "LLM_API_KEY",
      "LLM_MODEL",           "LLM_TIMEOUT",
      "LLM_MAX_INPUT_BYTES", "LLM_TOTAL_BUDGET",
      "LLM_CONTEXT_TOKENS",  "LLM_MAX_OUTPUT_TOKENS",
      "XDG_CONFIG_HOME",     "HOME",
  };
  return v;
}

// Sets the test process's environment for one test and puts it back after.
class EnvGuard {
 public:
  EnvGuard() {
    for (const std::string& v : settingVariables()) {
      if (const char* old = std::getenv(v.c_str())) saved_[v] = old;
      ::unsetenv(v.c_str());
    }
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("LLM_")) {
        std::string name = kv.substr(0, kv.find('='));
        saved_[name] = kv.substr(name.size() + 1);
        others_.push_back(name);
      }
    }
    for (const std::string& n : others_) ::unsetenv(n.c_str());
  }
  ~EnvGuard() {
    for (const std::string& v : settingVariables()) ::unsetenv(v.c_str());
    for (const auto& [k, v] : set_) ::unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& k, const std::string& v) {
    set_[k] = v;
    ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
  std::map<std::string, std::string> set_;
  std::vector<std::string> others_;
};

// What a finished process left.
struct ProcessResult {
  int code = -1;  // exit code; -1 when it was killed or did not end in time
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// The program run as a new user: a home and a configuration folder of its
// own, no LLM_* variable, a launcher "xdg-open" first on the PATH that
// appends one line per call to a log ("[arg1][arg2]..."; exit code from
// ORVINTA_TEST_OPEN_EXIT). When the box goes, every run artifact left in it
// beside its page must replay to that page.
class Sandbox {
 public:
  Sandbox() {
    ::mkdir((dir_ / "home").c_str(), 0755);
    ::mkdir((dir_ / "config").c_str(), 0755);
    ::mkdir((dir_ / "bin").c_str(), 0755);
    ::mkdir((dir_ / "work").c_str(), 0755);
    writeFile(dir_ / "bin/xdg-open",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$ORVINTA_TEST_OPEN_LOG\"\n"
              "echo >> \"$ORVINTA_TEST_OPEN_LOG\"\n"
              "echo 'launcher output'\n"
              "exit \"${ORVINTA_TEST_OPEN_EXIT:-0}\"\n");
    ::chmod((dir_ / "bin/xdg-open").c_str(), 0755);
  }
  ~Sandbox() {
    if (replayCheck_) testsupport::expectArtifactsReplay(ORVINTA_PROGRAM, dir_.path());
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // For a harness that replays the artifacts of its runs itself.
  void SkipReplayCheck() { replayCheck_ = false; }

  std::string Home() const { return dir_ / "home"; }
  std::string ConfigDir() const { return dir_ / "config"; }
  // The working folder of the program.
  std::string Work() const { return dir_ / "work"; }
  std::string OpenLog() const { return dir_ / "open.log"; }
  // The lines of the launcher's log.
  std::vector<std::string> OpenCalls() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(OpenLog()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Writes config.json of the program's configuration folder.
  void Config(const std::string& json) const {
    ::mkdir((dir_ / "config/orvinta").c_str(), 0755);
    writeFile(dir_ / "config/orvinta/config.json", json);
  }

  // A file in the working folder; its path.
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = Work() + "/" + name;
    writeFile(p, content);
    return p;
  }

  // A program started by Start, running until Wait or Stop.
  class Process {
   public:
    Process() = default;
    Process(pid_t pid, std::string outPath, std::string errPath)
        : pid_(pid),
          outPath_(std::move(outPath)),
          errPath_(std::move(errPath)),
          start_(std::chrono::steady_clock::now()) {}
    Process(Process&& o) noexcept { *this = std::move(o); }
    Process& operator=(Process&& o) noexcept {
      std::swap(pid_, o.pid_);
      outPath_ = std::move(o.outPath_);
      errPath_ = std::move(o.errPath_);
      start_ = o.start_;
      return *this;
    }
    ~Process() {
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }

    bool Started() const { return pid_ > 0; }
    void Signal(int sig) const {
      if (pid_ > 0) ::kill(pid_, sig);
    }
    // What the program wrote so far.
    std::string Out() const { return readFile(outPath_); }
    std::string Err() const { return readFile(errPath_); }
    // Waits until standard error holds text; false at the timeout or when
    // the program ended first.
    bool WaitForErr(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
      auto until = std::chrono::steady_clock::now() + timeout;
      while (std::chrono::steady_clock::now() < until) {
        if (Err().find(text) != std::string::npos) return true;
        if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }
    // Waits for the end (killing the program after timeout) and gives what
    // it left.
    ProcessResult Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
      ProcessResult res;
      if (pid_ <= 0) return res;
      int status = 0;
      for (;;) {
        pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == pid_) break;
        if (std::chrono::steady_clock::now() - start_ > timeout) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          status = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid_ = -1;
      res.took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start_);
      if (status != -1 && WIFEXITED(status)) res.code = WEXITSTATUS(status);
      res.out = readFile(outPath_);
      res.err = readFile(errPath_);
      return res;
    }

   private:
    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
    std::chrono::steady_clock::time_point start_;
  };

  // Starts the program with args in the working folder; stdin from
  // stdinPath (the null device when empty). Each started program has
  // output files of its own.
  Process Start(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {},
                const std::string& stdinPath = "") const {
    std::vector<std::string> envs = testsupport::cleanEnvironment();
    const char* path = std::getenv("PATH");
    envs.push_back("PATH=" + (dir_ / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    envs.push_back("HOME=" + Home());
    envs.push_back("XDG_CONFIG_HOME=" + ConfigDir());
    envs.push_back("ORVINTA_TEST_OPEN_LOG=" + OpenLog());
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    const std::string n = std::to_string(++started_);
    const std::string outPath = dir_ / ("stdout." + n);
    const std::string errPath = dir_ / ("stderr." + n);
    pid_t pid = testsupport::spawnProgram(ORVINTA_PROGRAM, args, std::move(envs), Work(), stdinPath,
                                          outPath, errPath);
    if (pid < 0) return Process();
    return Process(pid, outPath, errPath);
  }

  // Runs the program with args in the working folder; stdin from stdinPath
  // (the null device when empty).
  ProcessResult Run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& stdinPath = "",
                    std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    return Start(args, env, stdinPath).Wait(timeout);
  }

 private:
  TempDir dir_;
  mutable int started_ = 0;
  bool replayCheck_ = true;
};

}  // namespace orvinta::cli::testing
