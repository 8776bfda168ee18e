#include "mcp/agent.h"

#include <iostream>
#include <optional>

#include "core/library/library.h"
#include "core/library/live_index.h"
#include "core/base/settings.h"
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
  core::Library library(shell::library_db());
  SettingsFollower settings(library);
  // The folders are followed while the server runs, unless the window or
  // another server already does (LiveIndex stands by then).
  std::optional<core::LiveIndex> live;
  if (core::setting_bool(*library.config(), "watch_folders", true)) {
    live.emplace(library, core::LiveIndex::Listener{});
  }
  LibraryTools tools(library);
  Server server(settings.wrap(tools.handlers()));
  serve(std::cin, std::cout, server);
}

}  // namespace tarnwick::mcp
