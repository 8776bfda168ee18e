#pragma once
// FileLock: an advisory lock on a file beside the library database, held by
// one open descriptor (flock), so that it is let go when the holder exits in
// any way. Used between the processes that share a library (and between the
// threads of one process, each of which opens the file itself): who watches
// the folders, and that a scan and the watcher never index at the same time.
//
// Ownership: a FileLock owns its descriptor; moving it moves the lock.

#include <optional>
#include <string>

namespace tarnwick::core {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock for this holder alone, without waiting: nothing when
  // another holder has it (exclusively or shared) or the file cannot be opened.
  static std::optional<FileLock> try_exclusive(const std::string& path);
  // Takes the lock shared with other shared holders, waiting while an
  // exclusive holder has it: nothing when the file cannot be opened.
  static std::optional<FileLock> shared(const std::string& path);
  // Whether some holder has the lock exclusively now.
  static bool held_exclusively(const std::string& path);

  // Replaces the file's content by `text` (one write at the start, padded with
  // spaces over what was longer), for readers of `read_text`.
  void write_text(const std::string& text);
  // The file's content, or nothing when it cannot be read.
  static std::optional<std::string> read_text(const std::string& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarnwick::core
