/*
 * Renders search hits, answers, library status and scan results for an agent, each as plain text
 * or as JSON. The text forms show the query through quoted_query, which wraps it in quotes and
 * escapes what cannot be shown as is. Hit and answer text come from core::snippet and each item's
 * locator(), so the text and JSON forms of one result agree.
 */
#include "mcp/presentation.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "core/base/format.h"
#include "core/base/utf8.h"
#include "shell/brand.h"

namespace tarnwick::mcp {
namespace {

// Plain space is the only separator kept as is; every other separator, control, format, surrogate,
// private-use and unassigned code point is escaped by quoted_query, which turns tab, line feed and
// carriage return into \t, \n and \r before asking.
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

// `c` as a backslash escape with lower-case hexadecimal digits: \xHH, \uHHHH
// or \UHHHHHHHH, the shortest that holds it.
void append_escape(std::string& out, char32_t c) {
  // The longest output, "\U" with eight digits and the terminator, takes 11 bytes.
  char buf[16];
  if (c < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

// An engaged optional gives its value, an empty one gives JSON null, so "page" and "heading" are
// always present.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

Json hit_json(const core::Hit& hit, const std::string& query) {
  Json h = Json::object();
  h["rank"] = hit.rank;
  h["title"] = hit.title;
  h["path"] = hit.path;
  h["page"] = optional_json(hit.page);
  h["heading"] = optional_json(hit.heading);
  h["locator"] = hit.locator();
  h["score"] = hit.score;
  // Cut to 400 as in hits_text, so the text and JSON forms show the same excerpt.
  h["snippet"] = core::snippet(hit.text, query, 400);
  return h;
}

Json citation_json(const core::Citation& c) {
  Json j = Json::object();
  j["number"] = c.number;
  j["title"] = c.title;
  j["path"] = c.path;
  j["page"] = optional_json(c.page);
  j["locator"] = c.locator();
  return j;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  // Lines are joined with "\n" between them and none at the end; no lines give "".
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

}  // namespace

std::string quoted_query(const std::string& query) {
  const bool has_apostrophe = query.find('\'') != std::string::npos;
  const bool has_quote = query.find('"') != std::string::npos;
  // Single quotes unless the query holds an apostrophe and no double quote: don't gives "don't",
  // while it's "x" gives 'it\'s "x"'.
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
      append_escape(out, c);
    } else {
      core::utf8::append(out, c);
    }
  }
  out += quote;
  return out;
}

std::string hits_text(const std::vector<core::Hit>& hits, const std::string& query) {
  if (hits.empty()) return "No passages match " + quoted_query(query) + ".";
  std::string text = std::to_string(hits.size()) + " passages for " + quoted_query(query) + ":\n";
  for (const auto& hit : hits) {
    // Each hit is a blank line, "rank. locator", then the snippet and the path on lines indented
    // by three spaces.
    text += "\n" + std::to_string(hit.rank) + ". " + hit.locator() + "\n   " +
            core::snippet(hit.text, query, 400) + "\n   " + hit.path + "\n";
  }
  return text;
}

Json hits_json(const std::vector<core::Hit>& hits, const std::string& query) {
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(hit_json(hit, query));
  return out;
}

std::string answer_text(const core::Answer& answer, const std::string& note) {
  // The layout is the answer, a blank line, the note and a blank line when there is a note, the
  // sources when there are citations, a blank line, and last the backend line.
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
  return joined_lines(lines);
}

Json answer_json(const core::Answer& answer, const core::QuestionCoverage& coverage,
                 const std::string& note) {
  Json out = Json::object();
  out["text"] = answer.text;
  out["backend"] = answer.backend;
  // The note is JSON null when empty rather than an empty string.
  out["coverage"] = {{"terms", coverage.terms},
                     {"matched", coverage.matched},
                     {"share", coverage.share()},
                     {"note", note.empty() ? Json(nullptr) : Json(note)}};
  out["citations"] = Json::array();
  for (const auto& c : answer.citations) out["citations"].push_back(citation_json(c));
  return out;
}

std::string status_text(const Json& status, const FolderList& folders,
                        const core::WatchState& watch) {
  // Missing keys count as 0; these counts have their digits grouped, while the folder count on the
  // next line does not.
  const auto count = [&status](const char* key) {
    return core::group_digits(status.value(key, std::int64_t{0}));
  };
  std::string text = shell::app_name() + " " + shell::kVersion;
  text += "\nFolders: " + std::to_string(status.value("folders", std::int64_t{0}));
  // Only the paths are listed; the recursive flag appears in folders_json alone.
  for (const auto& [path, recursive] : folders) text += "\n  " + path;
  text += "\nDocuments: " + count("documents");
  text += "\nPassages: " + count("passages");
  text += "\nSkipped: " + count("skipped");
  text += "\nAnswering backend: " + status.value("answer_backend", std::string());
  if (status.value("answer_is_local", false)) text += " (local)";
  const std::string model = status.value("embed_model", std::string());
  // The embeddings line appears only when an embedding model is named.
  if (!model.empty()) text += "\nEmbeddings: " + count("embeddings") + " passages via " + model;
  const std::string limit = core::watch_limit_line(watch);
  // The watch limit line is added only when core::watch_limit_line gives text for this state.
  if (!limit.empty()) text += "\n" + limit;
  return text;
}

// The status map is taken by value and extended; any existing "folder_list" or "watch" member is
// replaced.
Json status_json(Json status, const FolderList& folders, const core::WatchState& watch) {
  status["folder_list"] = folders_json(folders);
  status["watch"] = {{"mode", core::watch_mode_name(watch.mode)},
                     {"watched", watch.watched},
                     {"unwatched", watch.unwatched},
                     {"poll_seconds", watch.poll_seconds}};
  return status;
}

Json folders_json(const FolderList& folders) {
  Json out = Json::array();
  for (const auto& [path, recursive] : folders) {
    out.push_back({{"path", path}, {"recursive", recursive}});
  }
  return out;
}

Json scan_json(const core::ScanResult& result) {
  Json out = Json::object();
  out["added"] = result.added;
  out["updated"] = result.updated;
  out["removed"] = result.removed;
  out["unchanged"] = result.unchanged;
  out["failed"] = result.failed;
  out["seconds"] = result.seconds;
  out["cancelled"] = result.cancelled;
  out["errors"] = result.errors;
  // The same line the rescan tool returns as its whole text result.
  out["summary"] = result.summary_line();
  return out;
}

}  // namespace tarnwick::mcp
