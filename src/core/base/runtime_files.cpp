#include "core/base/runtime_files.h"

namespace tarnwick::core {
namespace fs = std::filesystem;

namespace {

// The installed run-time folder relative to the installation prefix, set by the
// build so that this lookup and the install rules name the same folder.
constexpr const char* kInstalledSubdir = TWKD_RUNTIME_SUBDIR;

// The run-time folder of this process, or nullopt when the kernel cannot say
// where its executable is.
const std::optional<fs::path>& runtime_dir() {
  static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute()) return std::nullopt;
    return runtime_files_internal::runtime_dir_for(exe.parent_path());
  }();
  return dir;
}

}  // namespace

namespace runtime_files_internal {

fs::path runtime_dir_for(const fs::path& program_dir) {
  if (program_dir.filename() == "bin") {
    const fs::path installed = program_dir.parent_path() / kInstalledSubdir;
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
  }
  return program_dir;
}

}  // namespace runtime_files_internal

std::optional<fs::path> runtime_file(std::string_view name) {
  const std::optional<fs::path>& dir = runtime_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

}  // namespace tarnwick::core
