#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "shell/paths.h"

namespace tarnwick::shell::single_instance {

// The open handle carrying the lock; never closed, so the operating system
// releases the lock only when the process ends.
std::optional<int> _lock_handle;

bool acquire() {
  try {
    ensure_dirs();
    const int fd = ::open(lock_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);  // a lock file left by an older version may be wider
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    _lock_handle = fd;
    return true;
  } catch (const std::system_error&) {
    return false;  // filesystem_error is a system_error: the OS refused
  } catch (...) {
    return true;
  }
}

}  // namespace tarnwick::shell::single_instance
