#pragma once

// What a run promises of the run artifact it writes beside its page: the
// replay command renders the page again from it, byte for byte. The folders
// of the tests that run the program hold every artifact they are left with
// to it (expectArtifactsReplay), and the harnesses that check their runs
// themselves call replayGivesPage.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace orvinta::testsupport {

// Where two texts first differ, with a little of each around it.
inline std::string firstDifference(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const size_t from = i < 60 ? 0 : i - 60;
  auto around = [&](std::string_view s) {
    return from >= s.size() ? std::string("<end>") : std::string(s.substr(from, 160));
  };
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(i) + ":\n---\n" + around(a) + "\n---\n" +
         around(b) + "\n---";
}

// Runs program's replay of the artifact at artifactPath, as a new user with
// a home and configuration folder of their own and the browser kept closed,
// and compares the page it writes with the file at pagePath.
inline ::testing::AssertionResult replayGivesPage(const std::string& program,
                                                  const std::string& artifactPath,
                                                  const std::string& pagePath) {
  TempDir dir;
  ::mkdir((dir / "home").c_str(), 0755);
  ::mkdir((dir / "config").c_str(), 0755);
  std::vector<std::string> envs = cleanEnvironment();
  envs.push_back("PATH=/usr/bin:/bin");
  envs.push_back("HOME=" + (dir / "home"));
  envs.push_back("XDG_CONFIG_HOME=" + (dir / "config"));
  const std::string out = dir / "replayed.html";
  const pid_t pid = spawnProgram(program, {"replay", "--no-open", "--out", out, artifactPath},
                                 std::move(envs), dir.path(), "", dir / "stdout", dir / "stderr");
  if (pid < 0) {
    return ::testing::AssertionFailure() << "replay of " << artifactPath << " did not start";
  }
  // A replay that hangs is killed, as the runs of the harnesses are.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return ::testing::AssertionFailure() << "replay of " << artifactPath << " did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "replay of " << artifactPath << " failed (status "
                                         << status << "): " << readFile(dir / "stderr");
  }
  const std::string want = readFile(pagePath);
  const std::string got = readFile(out);
  if (got != want) {
    return ::testing::AssertionFailure() << "replay of " << artifactPath << " differs from "
                                         << pagePath << ": " << firstDifference(want, got);
  }
  return ::testing::AssertionSuccess();
}

// Every run artifact under folder, at any depth, that lies beside a page of
// its stem ("<stem>.run.json" and "<stem>.html"), as a run leaves them,
// replays to that page. An artifact without such a page (one a test wrote
// or edited itself) is not judged.
inline void expectArtifactsReplay(const std::string& program, const std::string& folder) {
  constexpr std::string_view kArtifact = ".run.json";
  std::error_code ec;
  std::vector<std::filesystem::path> artifacts;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && name.ends_with(kArtifact)) artifacts.push_back(it->path());
  }
  for (const std::filesystem::path& a : artifacts) {
    const std::string name = a.filename().string();
    const std::filesystem::path page =
        a.parent_path() / (name.substr(0, name.size() - kArtifact.size()) + ".html");
    if (std::filesystem::is_regular_file(page, ec)) {
      EXPECT_TRUE(replayGivesPage(program, a.string(), page.string()));
    }
  }
}

}  // namespace orvinta::testsupport
