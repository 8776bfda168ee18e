#include "mcp/protocol.h"

#include <filesystem>
#include <istream>
#include <ostream>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/utf8.h"
#include "shell/brand.h"

namespace tarnwick::mcp {
namespace {

// A request line longer than this is discarded unread rather than buffered:
// no agent sends a message of this size, and memory must stay bounded.
constexpr std::size_t kMaxLineBytes = 16u << 20;

Json tool(const char* name, const char* description, Json properties,
          std::optional<const char*> required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (required) schema["required"] = Json::array({*required});
  Json entry = Json::object();
  entry["name"] = name;
  entry["description"] = description;
  entry["inputSchema"] = std::move(schema);
  return entry;
}

Json property(const char* type, std::optional<const char*> description) {
  Json p = Json::object();
  p["type"] = type;
  if (description) p["description"] = *description;
  return p;
}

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

}  // namespace

const Json& tool_list() {
  static const Json tools = [] {
    Json ask_props = Json::object();
    ask_props["question"] = property("string", "The question to answer.");
    ask_props["passages"] =
        property("integer", "How many passages to read (3 to 20). Defaults to the app setting.");
    Json search_props = Json::object();
    search_props["query"] = property("string", std::nullopt);
    search_props["limit"] = property("integer", "Max passages (default 10).");
    return Json::array({
        tool("documents_ask",
             "Ask a question of the user's local document library and get an answer with "
             "citations back to the exact passages. Everything is read from the local index; "
             "nothing is fetched from the web.",
             std::move(ask_props), "question"),
        tool("documents_search",
             "Find passages in the user's local document library by keyword or phrase. Returns "
             "the passage text with the document and page it came from. Use this when you want "
             "the source material rather than a written answer.",
             std::move(search_props), "query"),
        tool("documents_status",
             "How much the library currently holds: folders, documents, passages, skipped "
             "files, and which answering backend is active.",
             Json::object(), std::nullopt),
        tool("documents_rescan",
             "Re-read the indexed folders and pick up anything added, changed, or deleted since "
             "the last scan.",
             Json::object(), std::nullopt),
    });
  }();
  return tools;
}

std::optional<Json> _result(const Json* id, Json result) {
  if (!id || id->is_null()) return std::nullopt;
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = *id;
  reply["result"] = std::move(result);
  return reply;
}

Server::Server(HandlerTable handlers) : handlers_(std::move(handlers)) {}

std::optional<Json> Server::handle(const Json& message) {
  const Json* method = member(message, "method");
  const Json* id = member(message, "id");
  const std::string method_name = method && method->is_string() ? method->get<std::string>() : "";
  const bool is_text = method && method->is_string();

  if (is_text && method_name == "initialize") {
    Json capabilities = Json::object();
    capabilities["tools"] = Json::object();
    Json info = Json::object();
    info["name"] = kServerName;
    info["version"] = shell::kVersion;
    Json result = Json::object();
    result["protocolVersion"] = kProtocolVersion;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(info);
    return _result(id, std::move(result));
  }
  if (is_text && method_name == "tools/list") {
    Json result = Json::object();
    result["tools"] = tool_list();
    return _result(id, std::move(result));
  }
  if (is_text && method_name == "tools/call") {
    const Json* params = member(message, "params");
    const Json empty = Json::object();
    const Json& p = params && params->is_object() && !params->empty() ? *params : empty;
    const Json* name = member(p, "name");
    const Json* arguments = member(p, "arguments");
    const Json no_name = "";
    Json result = call_tool(name ? *name : no_name,
                            arguments && !falsy(*arguments) ? *arguments : Json::object());
    return _result(id, std::move(result));
  }
  if (is_text && method_name == "ping") return _result(id, Json::object());
  if (is_text && method_name.starts_with("notifications/")) return std::nullopt;
  if (!id || id->is_null()) return std::nullopt;

  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "Method not found: " + name_text(method);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = *id;
  reply["error"] = std::move(error);
  return reply;
}

Json Server::call_tool(const Json& name, const Json& arguments) {
  const auto it = name.is_string() ? handlers_.find(name.get<std::string>()) : handlers_.end();
  if (it == handlers_.end()) return tool_result("Unknown tool: " + name_text(&name), true);
  try {
    return tool_result(it->second(falsy(arguments) ? Json::object() : arguments), false);
  } catch (...) {
    return tool_result(describe_current_exception(), true);
  }
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const core::Error& e) {
    return e.describe();
  } catch (const nlohmann::json::type_error& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const nlohmann::json::exception& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::filesystem::filesystem_error& e) {
    return std::string("OSError: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::bad_alloc&) {
    return "MemoryError: out of memory";
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  } catch (...) {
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
      continue;  // dispatch itself never throws; this only guards the loop
    }
    if (reply) {
      out << core::json::one_line(*reply) << '\n';
      out.flush();
    }
  }
}

}  // namespace tarnwick::mcp
