// The launcher: one program, two front ends. `--mcp` anywhere after the program
// name starts the agent server on standard input and output; otherwise the
// desktop window opens.

#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "core/base/process_memory.h"
#include "mcp/agent.h"
#include "shell/launch.h"
#include "ui/app.h"

int main(int argc, char** argv) {
  tarnwick::core::return_freed_memory_promptly();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tarnwick::shell::wants_agent_server(args)) {
    try {
      tarnwick::mcp::main();
    } catch (const std::exception& e) {
      std::cerr << "tarnwick-documents: " << e.what() << std::endl;
      return 1;
    }
    return 0;
  }
  tarnwick::ui::main();
  return 0;
}
