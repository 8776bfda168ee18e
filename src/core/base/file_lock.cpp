/*
 * Takes flock locks on a lock file that each holder opens itself. A successful call returns a
 * FileLock owning the descriptor. A move hands the descriptor over and leaves -1 behind, so
 * exactly one object closes it, and closing it releases the lock. Holders can also publish a short
 * text in the lock file itself.
 */
#include "core/base/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

namespace tarnwick::core {
namespace {

// O_CREAT makes the file on first use, O_NOFOLLOW refuses a symbolic link, and O_CLOEXEC keeps the
// descriptor, and with it the lock, out of programs started by exec.
int open_lock_file(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing the current descriptor first releases any lock this object held before it takes over the
// other's; the self check stops it from closing the descriptor it keeps.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileLock> FileLock::try_exclusive(const std::string& path) {
  const int fd = open_lock_file(path);
  if (fd < 0) return std::nullopt;
  // LOCK_NB makes flock fail at once with EWOULDBLOCK instead of waiting; the descriptor is closed
  // so a refusal leaks nothing.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
}

std::optional<FileLock> FileLock::shared(const std::string& path) {
  const int fd = open_lock_file(path);
  if (fd < 0) return std::nullopt;
  // A signal can interrupt the wait with EINTR, which is retried; any other error gives nothing.
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  return FileLock(fd);
}

bool FileLock::held_exclusively(const std::string& path) {
  // Opened without O_CREAT, so a missing file counts as not held.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A non-blocking shared request fails with EWOULDBLOCK only while an exclusive holder exists;
  // when it succeeds, close releases that probe lock again.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void FileLock::write_text(const std::string& text) {
  if (fd_ < 0) return;
  // One write from the start, never a truncation first: a reader meanwhile
  // sees the old text or the new one, not an empty file.
  std::string padded = text;
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  // Pads to the old length so no old text remains at the end: old "12345" and new "7" write "7"
  // followed by four spaces.
  if (size > static_cast<off_t>(padded.size())) padded.resize(static_cast<std::size_t>(size), ' ');
  [[maybe_unused]] const auto put = ::pwrite(fd_, padded.data(), padded.size(), 0);
}

std::optional<std::string> FileLock::read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // One pread of at most 4096 bytes; the string is then cut to the bytes read, so an empty file
  // gives an empty string.
  std::string text(4096, '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  if (got < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

}  // namespace tarnwick::core
