#include "mcp/protocol.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/utf8.h"
#include "shell/brand.h"

namespace tarnwick::mcp {
namespace {

// A request line longer than this is discarded unread rather than buffered:
// no agent sends a message of this size, and memory must stay bounded.
constexpr std::size_t kMaxLineBytes = 16u << 20;

Json tool_result(const std::string& text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  if (is_error) result["isError"] = true;
  return result;
}

// JSON's idea of an empty or false value: such arguments count as none.
bool falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

// How a method or tool name appears in a message: text as sent, anything else
// as its JSON text, nothing when absent.
std::string name_text(const Json* v) {
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  return core::json::one_line(*v);
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Reads one line (without its line feed) into `line`. Returns false at end of
// input. A line over the cap is consumed whole and reported through `too_long`.
bool read_line(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) return any;
    any = true;
    if (c == '\n') return true;
    if (too_long) continue;
    if (line.size() >= kMaxLineBytes) {
      too_long = true;
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
}

// True when arrays and objects nest deeper than any real message does. Such a
// line is skipped before parsing so that no later recursive walk of it (the
// reply writer echoing an id, say) can exhaust the stack.
bool nested_too_deep(const std::string& text) {
  constexpr int kMaxDepth = 256;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The success reply for a request id, or nothing when the id is absent or null.
std::optional<Json> result_reply(const Json* id, Json result) {
  if (!id || id->is_null()) return std::nullopt;
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = *id;
  reply["result"] = std::move(result);
  return reply;
}

// The error reply to a request for a method this server does not serve.
Json method_not_found(const Json& id, const Json* method) {
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "Method not found: " + name_text(method);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

// The result of initialize: no negotiation, the client's side is not read.
Json initialize_result() {
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json info = Json::object();
  info["name"] = kServerName;
  info["version"] = shell::kVersion;
  Json result = Json::object();
  result["protocolVersion"] = kProtocolVersion;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(info);
  return result;
}

// A tool as tools/list shows it.
Json listed_tool(const Tool& tool) {
  Json entry = Json::object();
  entry["name"] = tool.name;
  entry["description"] = tool.description;
  entry["inputSchema"] = tool.input_schema;
  return entry;
}

}  // namespace

Server::Server(ToolTable tools) : tools_(std::move(tools)), tool_list_(Json::array()) {
  for (const Tool& tool : tools_) tool_list_.push_back(listed_tool(tool));
}

std::optional<Json> Server::handle(const Json& message) {
  const Json* method = member(message, "method");
  const Json* id = member(message, "id");
  if (method && method->is_string()) {
    const std::string& name = method->get_ref<const std::string&>();
    if (name == "initialize") return result_reply(id, initialize_result());
    if (name == "tools/list") {
      Json result = Json::object();
      result["tools"] = tool_list_;
      return result_reply(id, std::move(result));
    }
    // The tool runs even without an id; only the reply is left out then.
    if (name == "tools/call") return result_reply(id, call_from_message(message));
    if (name == "ping") return result_reply(id, Json::object());
    if (name.starts_with("notifications/")) return std::nullopt;
  }
  if (!id || id->is_null()) return std::nullopt;
  return method_not_found(*id, method);
}

Json Server::call_from_message(const Json& message) {
  const Json* params = member(message, "params");
  const Json empty = Json::object();
  const Json& p = params && params->is_object() && !params->empty() ? *params : empty;
  const Json* name = member(p, "name");
  const Json* arguments = member(p, "arguments");
  const Json no_name = "";
  return call_tool(name ? *name : no_name,
                   arguments && !falsy(*arguments) ? *arguments : Json::object());
}

const Tool* Server::find_tool(const Json& name) const {
  if (!name.is_string()) return nullptr;
  const auto& text = name.get_ref<const std::string&>();
  const auto it =
      std::find_if(tools_.begin(), tools_.end(), [&text](const Tool& t) { return t.name == text; });
  return it == tools_.end() ? nullptr : &*it;
}

Json Server::call_tool(const Json& name, const Json& arguments) {
  const Tool* tool = find_tool(name);
  if (!tool) return tool_result("Unknown tool: " + name_text(&name), true);
  try {
    return tool_result(tool->handler(falsy(arguments) ? Json::object() : arguments), false);
  } catch (...) {
    // Reported, not swallowed: the failure is the tool's result, which the
    // agent reads as an error.
    return tool_result(describe_current_exception(), true);
  }
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const core::Error& e) {
    return e.describe();
  } catch (const nlohmann::json::type_error& e) {
    return core::Error(core::ErrorKind::kTypeError, e.what()).describe();
  } catch (const nlohmann::json::exception& e) {
    return core::Error(core::ErrorKind::kValueError, e.what()).describe();
  } catch (const std::filesystem::filesystem_error& e) {
    return core::Error(core::ErrorKind::kOSError, e.what()).describe();
  } catch (const std::invalid_argument& e) {
    return core::Error(core::ErrorKind::kValueError, e.what()).describe();
  } catch (const std::bad_alloc&) {
    return core::Error(core::ErrorKind::kMemoryError, "out of memory").describe();
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  } catch (...) {
    // Not swallowed: the caller reports this text in place of the failure.
    return "Error: unknown failure";
  }
}

void serve(std::istream& in, std::ostream& out, Server& server) {
  std::string line;
  bool too_long = false;
  while (read_line(in, line, too_long)) {
    if (too_long || !core::utf8::valid(line)) continue;
    const std::string text = core::utf8::strip(line);
    if (text.empty() || nested_too_deep(text)) continue;
    Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object()) continue;
    std::optional<Json> reply;
    try {
      reply = server.handle(message);
    } catch (...) {
      // Dispatch answers every failure of a tool itself; what is left (memory
      // running out while a reply is built) costs this message its reply only.
      std::cerr << kServerName
                << ": a message was left unanswered: " << describe_current_exception() << std::endl;
      continue;
    }
    if (reply) {
      out << core::json::one_line(*reply) << '\n';
      out.flush();
    }
  }
}

}  // namespace tarnwick::mcp
