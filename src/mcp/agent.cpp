#include "mcp/agent.h"

#include <iostream>

#include "mcp/protocol.h"
#include "shell/config.h"

namespace tarnwick::mcp {

void main() {
  // Standard output carries protocol lines only from here on.
  shell::send_config_messages_to_stderr(true);
  std::ios::sync_with_stdio(false);
  Server server(HandlerTable{});
  serve(std::cin, std::cout, server);
}

}  // namespace tarnwick::mcp
