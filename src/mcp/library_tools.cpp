#include "mcp/library_tools.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/error.h"
#include "core/base/format.h"
#include "core/library/live_index.h"
#include "core/base/utf8.h"
#include "shell/brand.h"

namespace tarnwick::mcp {
namespace {

// The text argument `key`: empty when absent, null or empty; stripped text
// otherwise. Any other kind of value is refused.
std::string text_argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) {
    throw core::Error(core::ErrorKind::kTypeError, "arguments must be an object");
  }
  const auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return "";
  if (!it->is_string()) throw core::Error(core::ErrorKind::kTypeError, std::string(key) + " must be a string");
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

bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quoted_query(const std::string& query) {
  const bool has_apostrophe = query.find('\'') != std::string::npos;
  const bool has_quote = query.find('"') != std::string::npos;
  const char quote = has_apostrophe && !has_quote ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < query.size()) {
    const char32_t c = core::utf8::next(query, i);
    if (c == U'\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (!printable(c)) {
      char buf[16];
      if (c < 0x100) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      } else if (c < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      }
      out += buf;
    } else {
      core::utf8::append(out, c);
    }
  }
  out += quote;
  return out;
}

LibraryTools::LibraryTools(core::Library& library) : library_(library) {}

std::string LibraryTools::ask(const Json& arguments) {
  const std::string question = text_argument(arguments, "question");
  if (question.empty()) return "No question was supplied.";
  const std::int64_t passages = integer_argument(arguments, "passages");
  return answer_text(
      library_.ask(question, passages == 0 ? std::nullopt : std::optional(passages)));
}

std::string answer_text(const core::Answer& answer, const std::string& note) {
  std::vector<std::string> lines{answer.text, ""};
  if (!note.empty()) {
    lines.push_back(note);
    lines.push_back("");
  }
  if (!answer.citations.empty()) {
    lines.push_back("Sources:");
    for (const auto& c : answer.citations) {
      lines.push_back("[" + std::to_string(c.number) + "] " + c.locator());
      lines.push_back("    " + c.path);
    }
  }
  lines.push_back("");
  lines.push_back("(answered by: " + answer.backend + ")");
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

std::string LibraryTools::search(const Json& arguments) {
  const std::string query = text_argument(arguments, "query");
  if (query.empty()) return "No query was supplied.";
  std::int64_t limit = 10;
  if (const auto it = arguments.find("limit"); it != arguments.end() && !it->is_null()) {
    if (!it->is_number() && !it->is_string()) {
      throw core::Error(core::ErrorKind::kTypeError, "limit must be a whole number");
    }
    const std::int64_t given = core::to_whole_number(*it);
    if (given != 0) limit = given;
  }
  limit = std::clamp<std::int64_t>(limit, 1, 50);
  const auto hits = library_.search(query, static_cast<int>(limit));
  if (hits.empty()) return "No passages match " + quoted_query(query) + ".";
  std::string text = std::to_string(hits.size()) + " passages for " + quoted_query(query) + ":\n";
  for (const auto& hit : hits) {
    text += "\n" + std::to_string(hit.rank) + ". " + hit.locator() + "\n   " +
            core::snippet(hit.text, query, 400) + "\n   " + hit.path + "\n";
  }
  return text;
}

std::string LibraryTools::status(const Json&) {
  const Json map = library_.status();
  const auto folders = library_.folders();
  const auto count = [&map](const char* key) {
    return core::group_digits(map.value(key, std::int64_t{0}));
  };
  std::string text = shell::app_name() + " " + shell::kVersion;
  text += "\nFolders: " + std::to_string(map.value("folders", std::int64_t{0}));
  for (const auto& [path, recursive] : folders) text += "\n  " + path;
  text += "\nDocuments: " + count("documents");
  text += "\nPassages: " + count("passages");
  text += "\nSkipped: " + count("skipped");
  text += "\nAnswering backend: " + map.value("answer_backend", std::string());
  if (map.value("answer_is_local", false)) text += " (local)";
  const std::string model = map.value("embed_model", std::string());
  if (!model.empty()) text += "\nEmbeddings: " + count("embeddings") + " passages via " + model;
  const std::string limit =
      core::watch_limit_line(core::read_watch_state(library_.store().db_path()));
  if (!limit.empty()) text += "\n" + limit;
  return text;
}

std::string LibraryTools::rescan(const Json&) {
  const core::ScanResult result = library_.scan();
  library_.backfill_embeddings();
  return result.summary_line();
}

HandlerTable LibraryTools::handlers() {
  return HandlerTable{
      {"documents_ask", [this](const Json& a) { return ask(a); }},
      {"documents_search", [this](const Json& a) { return search(a); }},
      {"documents_status", [this](const Json& a) { return status(a); }},
      {"documents_rescan", [this](const Json& a) { return rescan(a); }},
  };
}

}  // namespace tarnwick::mcp
