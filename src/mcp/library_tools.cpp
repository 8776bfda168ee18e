#include "mcp/library_tools.h"

#include <algorithm>
#include <cmath>

#include "core/base/error.h"
#include "core/base/utf8.h"
#include "core/library/live_index.h"
#include "mcp/presentation.h"

namespace tarnwick::mcp {
namespace {

constexpr const char* kAskDescription =
    "Ask a question of the user's local document library and get an answer with citations back "
    "to the exact passages. Everything is read from the local index; nothing is fetched from the "
    "web.";
constexpr const char* kSearchDescription =
    "Find passages in the user's local document library by keyword or phrase. Returns the "
    "passage text with the document and page it came from. Use this when you want the source "
    "material rather than a written answer.";
constexpr const char* kStatusDescription =
    "How much the library currently holds: folders, documents, passages, skipped files, and "
    "which answering backend is active.";
constexpr const char* kRescanDescription =
    "Re-read the indexed folders and pick up anything added, changed, or deleted since the last "
    "scan.";

// One property of an input schema; `description` may be null for none.
Json property(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  if (description) p["description"] = description;
  return p;
}

// An object schema with `properties` and, unless null, the one required member.
Json object_schema(Json properties, const char* required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (required) schema["required"] = Json::array({required});
  return schema;
}

Json ask_schema() {
  Json properties = Json::object();
  properties["question"] = property("string", "The question to answer.");
  properties["passages"] =
      property("integer", "How many passages to read (3 to 20). Defaults to the app setting.");
  return object_schema(std::move(properties), "question");
}

Json search_schema() {
  Json properties = Json::object();
  properties["query"] = property("string", nullptr);
  properties["limit"] = property("integer", "Max passages (default 10).");
  return object_schema(std::move(properties), "query");
}

// The text argument `key`: empty when absent, null or empty; stripped text
// otherwise. Any other kind of value is refused.
std::string text_argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) {
    throw core::Error(core::ErrorKind::kTypeError, "arguments must be an object");
  }
  const auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return "";
  if (!it->is_string()) {
    throw core::Error(core::ErrorKind::kTypeError, std::string(key) + " must be a string");
  }
  return core::utf8::strip(it->get_ref<const std::string&>());
}

// A whole-number argument that must be an integer (an integral float is
// accepted as the same number); absent and null give 0.
std::int64_t integer_argument(const Json& arguments, const char* key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) return core::to_whole_number(*it);
  if (it->is_number_float()) {
    // Beyond the range of a whole number the conversion fails with its own
    // "number out of range" error instead of overflowing.
    const double d = it->get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) return core::to_whole_number(*it);
  }
  throw core::Error(core::ErrorKind::kTypeError, std::string(key) + " must be a whole number");
}

// The search's `limit`: 10 when absent, null or 0; a number cut to a whole
// one, or a text holding one; then kept within 1 to 50.
std::int64_t search_limit(const Json& arguments) {
  std::int64_t limit = 10;
  if (const auto it = arguments.find("limit"); it != arguments.end() && !it->is_null()) {
    if (!it->is_number() && !it->is_string()) {
      throw core::Error(core::ErrorKind::kTypeError, "limit must be a whole number");
    }
    const std::int64_t given = core::to_whole_number(*it);
    if (given != 0) limit = given;
  }
  return std::clamp<std::int64_t>(limit, 1, 50);
}

}  // namespace

LibraryTools::LibraryTools(core::Library& library) : library_(library) {}

std::string LibraryTools::ask(const Json& arguments) {
  const std::string question = text_argument(arguments, "question");
  if (question.empty()) return "No question was supplied.";
  const std::int64_t passages = integer_argument(arguments, "passages");
  return answer_text(
      library_.ask(question, passages == 0 ? std::nullopt : std::optional(passages)));
}

std::string LibraryTools::search(const Json& arguments) {
  const std::string query = text_argument(arguments, "query");
  if (query.empty()) return "No query was supplied.";
  const std::int64_t limit = search_limit(arguments);
  return hits_text(library_.search(query, static_cast<int>(limit)), query);
}

std::string LibraryTools::status(const Json&) {
  const Json map = library_.status();
  const FolderList folders = library_.folders();
  const core::WatchState watch = core::read_watch_state(library_.store().db_path());
  return status_text(map, folders, watch);
}

std::string LibraryTools::rescan(const Json&) {
  const core::ScanResult result = library_.scan();
  library_.backfill_embeddings();
  return result.summary_line();
}

ToolTable LibraryTools::table() {
  return ToolTable{
      {"documents_ask", kAskDescription, ask_schema(), [this](const Json& a) { return ask(a); }},
      {"documents_search", kSearchDescription, search_schema(),
       [this](const Json& a) { return search(a); }},
      {"documents_status", kStatusDescription, object_schema(Json::object(), nullptr),
       [this](const Json& a) { return status(a); }},
      {"documents_rescan", kRescanDescription, object_schema(Json::object(), nullptr),
       [this](const Json& a) { return rescan(a); }},
  };
}

}  // namespace tarnwick::mcp
