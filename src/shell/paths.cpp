/*
 * Resolves the per-user support directory from the brand's support_dir_name and the platform's
 * convention, caches it in a function-local static, and derives the fixed file paths inside it.
 * Only ensure_dirs creates anything, giving the directory owner-only access before writes.
 */
#include "shell/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/base/private_files.h"
#include "shell/brand.h"

namespace tarnwick::shell {
namespace fs = std::filesystem;

namespace {

// HOME when set and non-empty, else the password database entry, else the root directory.
fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::path("/");
}

}  // namespace

fs::path resolve_support_dir() {
  const std::string name = support_dir_name();
#if defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / name;
#elif defined(_WIN32)
  const char* appdata = std::getenv("APPDATA");
  return (appdata ? fs::path(appdata) : home_dir()) / name;
#else
  // Spaces become hyphens and ASCII letters become lowercase, while bytes from 0x80 up are kept as
  // they are; for example, "My App" becomes "my-app".
  std::string folded;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    folded.push_back(c == ' ' ? '-' : static_cast<char>(u < 0x80 ? std::tolower(u) : u));
  }
  return home_dir() / ".config" / folded;
#endif
}

const fs::path& support_dir() {
  static const fs::path dir = resolve_support_dir();
  return dir;
}

fs::path library_db() { return support_dir() / "library.sqlite3"; }
fs::path settings_path() { return support_dir() / "settings.json"; }
fs::path log_path() { return support_dir() / "debug.log"; }
fs::path lock_path() { return support_dir() / "app.lock"; }

void ensure_dirs() {
  // Only the owner may enter the support directory: it holds the library of a
  // person's documents. Its parents keep the usual modes.
  const fs::path& dir = support_dir();
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  // mkdir is used so that mode 0700 applies at creation; EEXIST is accepted here, and the next
  // check rejects an existing non-directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create directory", dir,
                               std::error_code(errno, std::generic_category()));
  }
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("cannot create directory", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
  // Removes group and other access from a directory that already existed with wider modes.
  core::make_private(dir);
}

}  // namespace tarnwick::shell
