#pragma once
// Starts the outside programs the interface uses: open a document in the
// default application for its kind, or show a document or folder in the file
// manager. Programs are started directly with the path as one argument (no
// command interpreter) and are never waited for. Holds no state; call on the
// interface thread.

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

namespace tarnwick::ui {

// An outside program and its arguments, decided before it is started.
struct Launch {
  QString program;
  QStringList arguments;
};

// What `open_file` starts for `path` and `page`, or nothing for a path that
// does not exist. Local files go to the system opener as file URLs (it would
// take a name like "abc:..." for a URL of its own), and to a PDF viewer after
// "--", so no file name is ever read as an option. Asks `xdg-mime` for the
// default PDF viewer (waiting up to two seconds), so call it on a worker; any
// thread may.
std::optional<Launch> open_plan(const std::string& path, std::optional<int> page);

// Starts the program without waiting for it. Interface thread.
void start_launch(const Launch& launch);

// The file URL of a local path ("/a b/c" -> "file:///a%20b/c").
QString file_url(const std::string& path);

// Opens `path` in its default application. `page` (1-based) is honoured when
// the default PDF viewer is one known to take a page argument; otherwise the
// file opens wherever its application opens it. Nothing happens for a path
// that does not exist, or when the program cannot be started.
void open_file(const std::string& path, std::optional<int> page = std::nullopt);

// Shows `path` (a document or a folder) in the file manager: selected inside
// its folder where the system can do that (on Linux the file manager's
// ShowItems call over the session bus, answered asynchronously), else by
// opening the enclosing folder. Nothing happens for a path that does not exist.
void reveal(const std::string& path);

}  // namespace tarnwick::ui
