#pragma once
// The launcher's one switch.

#include <string_view>
#include <vector>

namespace tarnwick::shell {

// True when any argument after the program name is exactly "--mcp".
bool wants_agent_server(const std::vector<std::string_view>& args_after_program);

}  // namespace tarnwick::shell
