#pragma once
// The agent server's transport and dispatch: JSON-RPC 2.0 over standard input
// and output, one message per line. Strictly request and reply, no state from
// one message to the next, nothing written to the debug log. The tools are
// injected as a table, so the dispatch can be driven by any table.
// Single-threaded.

#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::mcp {

using Json = nlohmann::ordered_json;

// A tool handler takes the call's arguments and returns the text the agent reads.
// It reports failure by throwing; core::Error gives the kind name.
using Handler = std::function<std::string(const Json& arguments)>;

// One agent tool: what tools/list shows of it and what tools/call runs.
struct Tool {
  std::string name;         // matched exactly and case-sensitively
  std::string description;  // for the agent, in tools/list
  Json input_schema;        // the JSON schema of its arguments, as inputSchema
  Handler handler;
};

// The tools in the order tools/list shows them. Names are unique.
using ToolTable = std::vector<Tool>;

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kServerName = "tarnwick-documents";

class Server {
 public:
  explicit Server(ToolTable tools);

  // The reply to one parsed message object, or nothing.
  std::optional<Json> handle(const Json& message);

  // Runs one tool and returns its tool result object; never fails.
  Json call_tool(const Json& name, const Json& arguments);

 private:
  // The tool named `name`, or null when no tool has that name.
  const Tool* find_tool(const Json& name) const;
  // The tool result of the tools/call `message`.
  Json call_from_message(const Json& message);

  ToolTable tools_;
  Json tool_list_;  // the table as tools/list sends it, built once
};

// Reads messages from `in` until it ends, writing each reply as one line to
// `out` and flushing it at once. Bad lines are skipped without a reply.
void serve(std::istream& in, std::ostream& out, Server& server);

// "{kind}: {message}" for the exception in flight; call inside a catch block.
std::string describe_current_exception();

}  // namespace tarnwick::mcp
