#pragma once
// The agent server's transport and dispatch: JSON-RPC 2.0 over standard input
// and output, one message per line. Strictly request and reply, no state from
// one message to the next, nothing written to the debug log. The tool handlers
// are injected, so the dispatch can be driven by any table. Single-threaded.

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::mcp {

using Json = nlohmann::ordered_json;

// A tool handler takes the call's arguments and returns the text the agent reads.
// It reports failure by throwing; core::Error gives the kind name.
using Handler = std::function<std::string(const Json& arguments)>;
using HandlerTable = std::map<std::string, Handler, std::less<>>;

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kServerName = "tarnwick-documents";

// The tool table sent by tools/list.
const Json& tool_list();

// The success reply for a request id, or nothing when the id is absent or null.
std::optional<Json> _result(const Json* id, Json result);

class Server {
 public:
  explicit Server(HandlerTable handlers);

  // The reply to one parsed message object, or nothing.
  std::optional<Json> handle(const Json& message);

  // Runs one tool and returns its tool result object; never fails.
  Json call_tool(const Json& name, const Json& arguments);

 private:
  HandlerTable handlers_;
};

// Reads messages from `in` until it ends, writing each reply as one line to
// `out` and flushing it at once. Bad lines are skipped without a reply.
void serve(std::istream& in, std::ostream& out, Server& server);

// "{kind}: {message}" for the exception in flight; call inside a catch block.
std::string describe_current_exception();

}  // namespace tarnwick::mcp
