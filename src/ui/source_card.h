#pragma once
// What a source card shows besides its title: where the file lies (its name
// and its folder inside the registered folder) and the passage with the
// query's words marked. Pure functions; call on any thread.

#include <QString>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::ui {

// The last component of a path: a file's name, a folder's own name ("" for
// the file-system root and for a path ending in "/").
std::string last_component(const std::string& path);

// "{file name} · {registered folder's name}/{subfolders}" for a path inside
// one of `folders` (the innermost one that holds it); "{file name} · {parent
// folder}" for any other path.
std::string location_line(const std::string& path,
                          const std::vector<std::pair<std::string, bool>>& folders);

// `text` as rich text for a label: every character escaped, so nothing a
// document holds is read as markup, and each word matching one of `terms` set
// in bold kInk (the colour written as a theme pair, for `themed_text`).
QString highlighted_html(const std::string& text, const std::vector<std::string>& terms);

}  // namespace tarnwick::ui
