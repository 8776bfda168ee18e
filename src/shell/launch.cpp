/*
 * Scans the arguments linearly for an element exactly equal to "--mcp".
 */
#include "shell/launch.h"

#include <algorithm>

namespace tarnwick::shell {

bool wants_agent_server(const std::vector<std::string_view>& args) {
  return std::find(args.begin(), args.end(), "--mcp") != args.end();
}

}  // namespace tarnwick::shell
