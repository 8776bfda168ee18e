#pragma once
// Starts the outside programs the interface uses: open a document in the
// default application for its kind, or show a document or folder in the file
// manager. Programs are started directly with the path as one argument (no
// command interpreter) and are never waited for. Holds no state; call on the
// interface thread.

#include <optional>
#include <string>

namespace tarnwick::ui {

// Opens `path` in its default application. `page` (1-based) is honoured when
// the default PDF viewer is one known to take a page argument; otherwise the
// file opens wherever its application opens it. Nothing happens for a path
// that does not exist, or when the program cannot be started.
void open_file(const std::string& path, std::optional<int> page = std::nullopt);

// Shows `path` (a document or a folder) in the file manager: selected inside
// its folder where the system can do that, else by opening the enclosing
// folder. Nothing happens for a path that does not exist.
void reveal(const std::string& path);

}  // namespace tarnwick::ui
