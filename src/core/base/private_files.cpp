#include "core/base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarnwick::core {
namespace fs = std::filesystem;

namespace {

// Names tried for a file set aside before giving up.
constexpr int kMaxAsideNames = 100;

std::string failure(const std::string& what, const fs::path& path, int err) {
  return "cannot " + what + " " + path.string() + ": " + std::strerror(err);
}

// Writes all of `text` to `fd`; false with errno set on failure.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void make_private(const fs::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  ::chmod(path.c_str(), st.st_mode & S_IRWXU);
}

void write_file_atomically(const fs::path& path, const std::string& text) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) throw std::runtime_error(failure("write", path, errno));
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temp.c_str());
    throw std::runtime_error(failure("write", path, written ? EIO : write_error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error(failure("write", path, err));
  }
  // The rename itself reaches the disk with the folder's entry.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

fs::path set_aside(const fs::path& path) noexcept {
  try {
    for (int n = 1; n <= kMaxAsideNames; ++n) {
      fs::path target = path;
      target += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
      // A hard link never replaces an existing name, unlike a rename.
      if (::link(path.c_str(), target.c_str()) == 0) {
        ::unlink(path.c_str());
        return target;
      }
      if (errno == EEXIST) continue;
      // A file system without hard links: a rename to a name seen free.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), target.c_str()) == 0) return target;
      return {};
    }
  } catch (...) {
    // Building a path may throw bad_alloc; the file then simply stays.
  }
  return {};
}

}  // namespace tarnwick::core
