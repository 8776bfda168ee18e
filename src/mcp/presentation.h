#pragma once
// How hits, answers, scan results and the library's status read outside the
// engine: the plain texts the agent tools return and the command-line tool
// prints, and the JSON values of the command-line tool's --json. One place, so
// that an agent and a person see the same words for the same result.
// Pure functions of what they are given (the status text adds the
// application's name and version); safe from any thread. They never fail but
// for running out of memory.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/answer/answer.h"
#include "core/answer/coverage.h"
#include "core/library/library.h"
#include "core/library/live_index.h"
#include "core/search/search.h"

namespace tarnwick::mcp {

using Json = nlohmann::ordered_json;

// The registered folders as Library::folders gives them: path and whether
// subfolders count, ordered by path.
using FolderList = std::vector<std::pair<std::string, bool>>;

// The query as the search texts show it: between apostrophes (or quotation
// marks when it holds an apostrophe and no quotation mark), with backslashes,
// the quote, tabs, line breaks and unprintable characters escaped.
std::string quoted_query(const std::string& query);

// Hits for `query` as a text: "No passages match {query}." when there are
// none; otherwise "{n} passages for {query}:" and, per hit, its rank and
// locator, its snippet and its path, each hit followed by an empty line (so
// the text ends with a line feed).
std::string hits_text(const std::vector<core::Hit>& hits, const std::string& query);

// Hits for `query` as a JSON array of objects: rank, title, path, page and
// heading (null when absent), locator, score and snippet.
Json hits_json(const std::vector<core::Hit>& hits, const std::string& query);

// An answer as a text: the answer's own text, then `note` (when not empty)
// after a blank line, the numbered sources with their paths, and the line
// naming what wrote it.
std::string answer_text(const core::Answer& answer, const std::string& note = "");

// An answer as a JSON object: text, backend, the coverage of its question
// (with `note`, null when empty) and its citations.
Json answer_json(const core::Answer& answer, const core::QuestionCoverage& coverage,
                 const std::string& note);

// The library's status as a text: name and version, the folders, the counts,
// the answering backend, the embeddings when a model makes them, and the
// watch limit line when `watch` reached it. `status` is Library::status's map.
std::string status_text(const Json& status, const FolderList& folders,
                        const core::WatchState& watch);

// Library::status's map with the folder list and the watch state added.
Json status_json(Json status, const FolderList& folders, const core::WatchState& watch);

// The folders as a JSON array of objects with path and recursive.
Json folders_json(const FolderList& folders);

// A scan's outcome as a JSON object: the counts, seconds, whether it was
// cancelled, the error lines and the summary sentence.
Json scan_json(const core::ScanResult& result);

}  // namespace tarnwick::mcp
