#pragma once
// The agent server's entry point, chosen by --mcp.

namespace tarnwick::mcp {

// Builds the server, answers standard input until it ends, then returns.
// A failure while building it (support directory, database) propagates.
void main();

}  // namespace tarnwick::mcp
