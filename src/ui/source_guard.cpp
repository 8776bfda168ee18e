/*
 * Decides whether a path may be handed to an outside program. The path must be absolute and
 * already in normal form. A folder passes only when it matches a registered folder exactly. A
 * document passes only when the library stores it, its stored folder is registered, and the path
 * lies strictly inside that folder.
 */
#include "ui/source_guard.h"

#include <filesystem>

#include "core/library/library.h"

namespace tarnwick::ui {
namespace {

// Absolute, and already in its plain form: no "." or ".." parts, no doubled or
// trailing separators.
bool plain_absolute(const std::string& path) {
  const std::filesystem::path p(path);
  return p.is_absolute() && p.lexically_normal().string() == path &&
         (path.size() == 1 || path.back() != '/');
}

bool registered(core::Library& library, const std::string& folder) {
  for (const auto& [path, recursive] : library.folders()) {
    if (path == folder) return true;
  }
  return false;
}

bool inside(const std::string& path, const std::string& folder) {
  const std::string prefix = folder == "/" ? folder : folder + "/";
  // Being strictly longer than the prefix means the folder itself, or the folder with a "/" added,
  // is not inside it.
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool is_known_source(core::Library& library, const std::string& path, SourceKind kind) {
  if (!plain_absolute(path)) return false;
  if (kind == SourceKind::kFolder) return registered(library, path);
  const auto doc = library.document_by_path(path);
  // A stored record is not enough: its folder must still be registered and must actually contain
  // the path.
  return doc && inside(path, doc->folder) && registered(library, doc->folder);
}

}  // namespace tarnwick::ui
