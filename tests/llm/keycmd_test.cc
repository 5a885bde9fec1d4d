// The key command: output, exit status, limits and its process group.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "llm/internal/settings.h"

namespace orvinta::llm::internal {
namespace {

using namespace std::chrono_literals;

std::string outcome(const base::Expected<std::string>& r) {
  return r ? "key:" + *r : r.error().Message();
}

TEST(KeyCommand, OutputAndFailures) {
  setenv("ORVINTA_TEST_KEY_VALUE", "sk-from-env", 1);
  struct Case {
    std::string command;
    std::string want;
  };
  const Case cases[] = {
      {"printf '  sk-123 \\n\\n'", "key:sk-123"},
      {"echo \"$ORVINTA_TEST_KEY_VALUE\"", "key:sk-from-env"},  // the environment is inherited
      {"printf 'a b'", "key:a b"},
      {"echo sk-1; echo oops >&2", "key:sk-1"},  // standard error is not read
      {"true", "api_key_cmd: empty output"},
      {"printf ' \\t\\n '", "api_key_cmd: empty output"},
      {"exit 1", "api_key_cmd: exit status 1"},
      {"echo sk-1; exit 3", "api_key_cmd: exit status 3"},
      {"kill -TERM $$", "api_key_cmd: signal: terminated"},
      {"head -c 65536 /dev/zero | tr '\\0' a", "key:" + std::string(65536, 'a')},
      {"head -c 70000 /dev/zero | tr '\\0' a", "api_key_cmd: output exceeds 65536 bytes"},
      {"yes", "api_key_cmd: output exceeds 65536 bytes"},
      {"no-such-command-here", "api_key_cmd: exit status 127"},
  };
  for (const Case& c : cases) {
    auto r = runKeyCmd(c.command, 10s);
    EXPECT_EQ(outcome(r), c.want) << c.command;
  }
  EXPECT_TRUE(runKeyCmd("true", 10s).error().Is(ErrKeyCmdEmpty()));
  unsetenv("ORVINTA_TEST_KEY_VALUE");
}

TEST(KeyCommand, TimeLimitEndsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string command;
  };
  const Case cases[] = {
      {"the shell itself sleeps", "sleep 20"},
      {"a background child holds the output", "sleep 20 & echo started"},
      {"output closed, the shell lives on", "exec >&-; sleep 20"},
      {"a subshell ignores the terminate signal", "(trap '' TERM; sleep 20) ; echo x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = runKeyCmd(c.command, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome(r), "api_key_cmd: timed out after 300ms");
    EXPECT_LT(took, 2s);
    EXPECT_GE(took, 300ms);
  }
}

TEST(KeyCommand, StandardInputIsNotTheProgramsOwn) {
  // The program's standard input holds a line; the command must not see it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "stdin-secret\n", 13), 13);
  close(fds[1]);
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  auto r = runKeyCmd("cat; echo sk-after-stdin", 5s);
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(outcome(r), "key:sk-after-stdin");
}

}  // namespace
}  // namespace orvinta::llm::internal
