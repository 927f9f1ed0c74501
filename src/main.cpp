// The entry: parses the command line, picks the front end and hands the process to it.

#include <string>
#include <vector>

#include "flags/flags.h"
#include "log/log.h"
#include "mcp/server.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  log::SilenceLibraryStreams();

  std::string mode;
  flags::FlagSet flagSet(argc > 0 ? argv[0] : "tarnwick");
  flagSet.String("mode", &mode, "http", "运行模式");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flagSet.ParseOrExit(args);

  if (mode == "mcp") {
    log::Print("Agent MCP mode is Starting...");
    mcp::StartMCPLoop(cancel::Context::Background());
    return 0;
  }
  log::Print("Starting listen server on 8084...");
  log::Fatal("Server failed to start: not available");
}
