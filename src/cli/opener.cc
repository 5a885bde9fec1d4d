// Opening a written report in the browser: the system's launcher, run
// directly (no shell) with the path as one argument, awaited without a time
// limit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "cli/cli.h"

extern char** environ;

namespace orvinta::cli {

namespace {

#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif

constexpr const char* kNullDevice = "/dev/null";

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

base::Expected<launchCommand> openBrowserCmd(std::string_view os, const std::string& path) {
  if (os == "windows") {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) {
      return base::Unexpected(
          base::WithPrefix("resolve absolute report path: ", base::Error(ec.message())));
    }
    return launchCommand{"rundll32", {"url.dll,FileProtocolHandler", abs.string()}};
  }
  if (os == "darwin") return launchCommand{"open", {path}};
  return launchCommand{"xdg-open", {path}};
}

base::Expected<void> openBrowser(const std::string& path) {
  ORVINTA_ASSIGN_OR_RETURN(launchCommand cmd, openBrowserCmd(kOS, path));
  std::vector<char*> argv;
  argv.push_back(cmd.program.data());
  for (std::string& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The launcher's output must not reach standard output, which carries only
  // the result; and it gets the default action of every signal the program
  // ignores.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    return base::Unexpected("exec: \"" + cmd.program + "\": " + base::ErrnoText(err));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Unexpected("wait: " + base::ErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Unexpected("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Unexpected("signal: " + signalText(WTERMSIG(status)));
  return base::Unexpected("launcher ended abnormally");
}

}  // namespace orvinta::cli
