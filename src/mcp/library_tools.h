#pragma once
// The agent server's four tools over the library the window registered:
// documents_ask, documents_search, documents_status and documents_rescan. Each
// handler reads its arguments, calls the Library and renders plain text for an
// agent; failures propagate to the dispatch, which reports "{kind}: {message}".
// Used from the server's one thread.

#include <memory>
#include <string>

#include "core/library/library.h"
#include "mcp/protocol.h"

namespace tarnwick::mcp {

// The query as the search tool shows it: between apostrophes (or quotation
// marks when it holds an apostrophe and no quotation mark), with backslashes,
// the quote, tabs, line breaks and unprintable characters escaped.
std::string quoted_query(const std::string& query);

// An answer as the ask tool gives it: the text, then `note` (when not empty)
// after a blank line, the numbered sources with their paths, and the line
// naming what wrote it.
std::string answer_text(const core::Answer& answer, const std::string& note = "");

class LibraryTools {
 public:
  // Uses `library` with the settings it holds; the library outlives the tools.
  explicit LibraryTools(core::Library& library);

  std::string ask(const Json& arguments);
  std::string search(const Json& arguments);
  std::string status(const Json& arguments);
  std::string rescan(const Json& arguments);

  // The dispatch table naming the four handlers.
  HandlerTable handlers();

 private:
  core::Library& library_;
};

}  // namespace tarnwick::mcp
