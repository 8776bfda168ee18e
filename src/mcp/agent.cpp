#include "mcp/agent.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/base/settings.h"
#include "core/library/library.h"
#include "core/library/live_index.h"
#include "mcp/library_tools.h"
#include "mcp/protocol.h"
#include "mcp/settings_follower.h"
#include "shell/config.h"
#include "shell/paths.h"

namespace tarnwick::mcp {
namespace {

// How soon an idle server notices that the window turned watching on or off.
constexpr std::chrono::seconds kSettingsPoll{1};

// Follows the folders while the watch_folders setting is on, unless the window
// or another server already does (LiveIndex stands by then). Runs on a thread
// of its own until `stop` is requested; the live index lives and dies on it.
void follow_watch_setting(std::stop_token stop, core::Library& library,
                          SettingsFollower& settings) {
  std::optional<core::LiveIndex> live;
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    settings.refresh();
    const bool wanted = library.settings()->watch_folders;
    if (wanted && !live) live.emplace(library, core::LiveIndex::Listener{});
    if (!wanted && live) live.reset();
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, kSettingsPoll, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

}  // namespace

void main() {
  // Standard output carries protocol lines only from here on.
  shell::send_config_messages_to_stderr(true);
  std::ios::sync_with_stdio(false);
  shell::ensure_dirs();
  core::Library library(shell::library_db());
  SettingsFollower settings(library);
  // Declared after the library and the settings, so that it stops (and lets
  // go of the folders) before they go.
  std::jthread watcher(follow_watch_setting, std::ref(library), std::ref(settings));
  LibraryTools tools(library);
  Server server(settings.wrap(tools.table()));
  serve(std::cin, std::cout, server);
}

}  // namespace tarnwick::mcp
