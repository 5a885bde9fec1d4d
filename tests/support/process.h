#pragma once

// Starting the real program from a test: a process of its own in a given
// folder, with a given environment and its output in files.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace orvinta::testsupport {

// The environment of the test process without what a run of the program
// reads for its settings, its home or its launcher: every LLM_* and
// ORVINTA_TEST_* variable, HOME, XDG_CONFIG_HOME, PATH and MCP_AUTH_TOKEN.
inline std::vector<std::string> cleanEnvironment() {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (name.starts_with("LLM_") || name == "HOME" || name == "XDG_CONFIG_HOME" || name == "PATH" ||
        name.starts_with("ORVINTA_TEST_") || name == "MCP_AUTH_TOKEN") {
      continue;
    }
    envs.push_back(std::move(kv));
  }
  return envs;
}

// Starts program with args in the folder cwd and exactly the environment
// envs ("NAME=value" each); standard input from stdinPath (the null device
// when empty), standard output and error into the files outPath and
// errPath. The process id, or -1 when it did not start.
inline pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                          std::vector<std::string> envs, const std::string& cwd,
                          const std::string& stdinPath, const std::string& outPath,
                          const std::string& errPath) {
  std::vector<char*> envp;
  for (std::string& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace orvinta::testsupport
