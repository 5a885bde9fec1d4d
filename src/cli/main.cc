// The program's entry point: the report command and its subcommands.

#include <signal.h>

#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  using namespace orvinta::cli;
  // A closed output pipe is a write error of the command (exit code 5 for
  // the result line), not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  options o = newOptions();
  auto root = newRootCommand(o);
  auto done = executeRoot(o, *root, args);
  // The display's worker ends before the process does.
  o.prog.reset();
  return done ? 0 : exitCodeOf(done.error());
}
