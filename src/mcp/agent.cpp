#include "mcp/agent.h"

#include <iostream>

#include "core/library.h"
#include "mcp/library_tools.h"
#include "mcp/protocol.h"
#include "mcp/settings_follower.h"
#include "shell/config.h"
#include "shell/paths.h"

namespace tarnwick::mcp {

void main() {
  // Standard output carries protocol lines only from here on.
  shell::send_config_messages_to_stderr(true);
  std::ios::sync_with_stdio(false);
  shell::ensure_dirs();
  core::Library library(shell::LIBRARY_DB());
  SettingsFollower settings(library);
  LibraryTools tools(library);
  Server server(settings.wrap(tools.handlers()));
  serve(std::cin, std::cout, server);
}

}  // namespace tarnwick::mcp
