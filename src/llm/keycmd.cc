// The key command: one child process with a deadline and a bounded output
// pipe.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/utf8.h"
#include "llm/internal/settings.h"

extern char** environ;

namespace orvinta::llm::internal {

namespace {

constexpr const char* kShell = "/bin/sh";
constexpr const char* kNullDevice = "/dev/null";
// How often a child that closed its output is checked for having exited.
constexpr auto kExitPoll = std::chrono::milliseconds(5);

base::Error cmdError(std::string_view cause) {
  return base::Error("api_key_cmd: " + std::string(cause));
}

int pollMs(base::Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    return "signal: " + name;
  }
  return "exit status unknown";
}

// Spawn state released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

const base::Error& ErrKeyCmdEmpty() {
  static const base::Error e = base::Error::Sentinel("api_key_cmd: empty output");
  return e;
}

base::Expected<std::string> runKeyCmd(const std::string& command, base::Duration limit) {
  const auto deadline = base::Clock::now() + limit;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Unexpected(cmdError(base::ErrnoText(errno)));

  SpawnSetup s;
  // Standard input is never the program's own: under a protocol server that
  // is the protocol stream.
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], STDOUT_FILENO);
  // Its own process group, so that the deadline ends the shell's children too.
  posix_spawnattr_setpgroup(&s.attr, 0);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0(kShell), arg1("-c"), arg2(command);
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, kShell, &s.actions, &s.attr, argv, environ);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return base::Unexpected(cmdError(base::ErrnoText(err)));
  }

  bool killed = false;
  auto killGroup = [&] {
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
  };
  bool timedOut = false;
  bool overflow = false;
  int readErr = 0;
  std::string out;
  char buf[16384];
  for (;;) {
    auto now = base::Clock::now();
    if (!timedOut && now >= deadline) {
      killGroup();
      timedOut = true;
    }
    if (timedOut && now >= deadline + kKeyCmdWaitDelay) break;
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, pollMs(timedOut ? deadline + kKeyCmdWaitDelay : deadline));
    if (ready < 0 && errno != EINTR) {
      readErr = errno;
      break;
    }
    if (ready <= 0) continue;
    size_t room = kMaxKeyCmdOutput + 1 - out.size();
    ssize_t n = ::read(fds[0], buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      readErr = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxKeyCmdOutput) {
      overflow = true;
      killGroup();
      break;
    }
  }
  ::close(fds[0]);

  // The output has ended; the shell may still run until the deadline.
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (got == pid) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!timedOut && base::Clock::now() >= deadline) {
      killGroup();
      timedOut = true;
      continue;
    }
    std::this_thread::sleep_for(kExitPoll);
  }

  if (overflow) {
    return base::Unexpected(
        cmdError("output exceeds " + std::to_string(kMaxKeyCmdOutput) + " bytes"));
  }
  if (timedOut) return base::Unexpected(cmdError("timed out after " + base::FormatDuration(limit)));
  if (readErr != 0) return base::Unexpected(cmdError(base::ErrnoText(readErr)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Unexpected(cmdError(exitText(status)));
  }
  std::string_view key = base::TrimSpace(out);
  if (key.empty()) return base::Unexpected(ErrKeyCmdEmpty());
  return std::string(key);
}

}  // namespace orvinta::llm::internal
