// STAND-IN: the replay command with its usage and no action yet. replay.cc
// replaces this file (and its line in CMakeLists.txt) when it is built.

#include "cli/cli.h"

namespace orvinta::cli {

Command& newReplayCommand(options&, Command& parent) {
  Command& cmd = parent.AddCommand("replay", "replay <run-artifact.json>",
                                   "Re-render the report from a saved run artifact without "
                                   "calling the LLM");
  cmd.SetArgs(Positionals::kAny);
  cmd.SetAction([](Command&, const std::vector<std::string>&) -> base::Expected<void> {
    return base::Unexpected(fail(report::kExitGeneric, "replay is not built yet"));
  });
  return cmd;
}

}  // namespace orvinta::cli
