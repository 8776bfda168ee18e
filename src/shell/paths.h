#pragma once
// The per-user support directory and the files in it. Resolved once per
// process; creating it is left to `ensure_dirs`, called before every write.

#include <filesystem>

namespace tarnwick::shell {

// The platform's support directory for the brand's support_dir_name; creates nothing.
std::filesystem::path resolve_support_dir();

// The support directory of this process, resolved on first use.
const std::filesystem::path& support_dir();
std::filesystem::path library_db();     // library.sqlite3
std::filesystem::path settings_path();  // settings.json
std::filesystem::path log_path();       // debug.log
std::filesystem::path lock_path();      // app.lock

// Creates the support directory (mode 0700) and its parents, and takes group
// and other access away from an existing one. An existing directory is fine;
// any other failure throws std::filesystem::filesystem_error.
void ensure_dirs();

}  // namespace tarnwick::shell
