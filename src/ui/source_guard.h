#pragma once
// The check made before "Open" or "Show" starts an outside program: the path
// must be one the library itself holds (a stored document inside a registered
// folder, or a registered folder), absolute and without dot parts, so a path
// from anywhere else never reaches a launcher. Reads the library database:
// call on a worker thread, never on the interface thread.

#include <string>

namespace tarnwick::core {
class Library;
}

namespace tarnwick::ui {

enum class SourceKind { kDocument, kFolder };

// True when `path` is, for kDocument, a document stored in the library under
// the registered folder it belongs to, or, for kFolder, a registered folder.
// Store failures propagate.
bool is_known_source(core::Library& library, const std::string& path, SourceKind kind);

}  // namespace tarnwick::ui
