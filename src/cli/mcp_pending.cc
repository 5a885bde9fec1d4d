// STAND-IN: the mcp command and its serve subcommand with their usage and no
// action yet. mcp_cmd.cc replaces this file (and its line in CMakeLists.txt)
// when it is built.

#include "cli/cli.h"

namespace orvinta::cli {

Command& newMCPCommand(options&, Command& parent) {
  Command& mcp = parent.AddCommand(
      "mcp", "mcp", "MCP server for agents: generate_report tool over the Orvinta pipeline");
  Command& serve = mcp.AddCommand(
      "serve", "serve", "Run the MCP server (STDIO for local agents, Streamable HTTP for remote)");
  serve.SetAction([](Command&, const std::vector<std::string>&) -> base::Expected<void> {
    return base::Unexpected(fail(report::kExitGeneric, "mcp serve is not built yet"));
  });
  return mcp;
}

}  // namespace orvinta::cli
