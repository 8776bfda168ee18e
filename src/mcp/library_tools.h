#pragma once
// The agent server's four tools over the library the window registered:
// documents_ask, documents_search, documents_status and documents_rescan. Each
// handler reads its arguments, calls the Library and renders plain text for an
// agent (mcp/presentation.h); failures propagate to the dispatch, which reports
// "{kind}: {message}". Used from the server's one thread.

#include <string>

#include "core/library/library.h"
#include "mcp/protocol.h"

namespace tarnwick::mcp {

class LibraryTools {
 public:
  // Uses `library` with the settings it holds; the library outlives the tools.
  explicit LibraryTools(core::Library& library);

  std::string ask(const Json& arguments);
  std::string search(const Json& arguments);
  std::string status(const Json& arguments);
  std::string rescan(const Json& arguments);

  // The four tools with their descriptions and input schemas, in the order
  // tools/list shows them, each calling the handler above of this object,
  // which must outlive the table.
  ToolTable table();

 private:
  core::Library& library_;
};

}  // namespace tarnwick::mcp
