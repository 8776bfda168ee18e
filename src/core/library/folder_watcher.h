#pragma once
// FolderWatcher: the operating system's notice of changes in directories,
// behind one small interface so that each platform brings its own (inotify on
// Linux; FSEvents and ReadDirectoryChangesW can follow). A watcher watches
// single directories, not trees: the caller decides which directories of a
// folder to watch (the live index follows the scan's walk rules) and adds the
// new ones as they appear.
//
// Threads: `wait`, `watch` and `unwatch` belong to the one thread that owns the
// watcher; `wake` may be called from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::core {

// What happened to a path inside a watched directory (or to the directory).
enum class WatchEventKind {
  kFileChanged,       // a file created, written, touched, moved in or out, or deleted
  kDirectoryAdded,    // a directory created or moved in
  kDirectoryRemoved,  // a directory deleted or moved out
  kWatchedGone,       // the watched directory itself was deleted or moved away
  kOverflow,          // events were lost: everything watched must be checked again
};

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::kFileChanged;
  std::string path;  // the full path; empty for kOverflow
};

// How adding a watch went.
enum class WatchOutcome {
  kWatching,      // watched now (or already)
  kLimitReached,  // the system's (or the configured) number of watches is used up
  kFailed,        // the directory cannot be watched (gone, not a directory, no access)
};

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;

  // Starts watching the entries of `dir` (not its subdirectories' entries).
  virtual WatchOutcome watch(const std::string& dir) = 0;
  // Stops watching `dir`; unknown directories are no error.
  virtual void unwatch(const std::string& dir) = 0;
  // Directories watched now.
  virtual std::size_t watched() const = 0;

  // Waits at most `timeout` for changes and returns those that came, in the
  // order they came (empty after a time-out or a `wake`). Throws Error on a
  // failure of the system's notification channel.
  virtual std::vector<WatchEvent> wait(std::chrono::milliseconds timeout) = 0;
  // Makes a `wait` in progress (or the next one) return at once.
  virtual void wake() = 0;
};

// The platform's watcher. `max_watches` caps the directories watched below the
// system's own limit (0: only the system's); a watch beyond either answers
// kLimitReached. Throws Error("OSError") when the platform offers none or its
// notification channel cannot be opened.
std::unique_ptr<FolderWatcher> make_folder_watcher(std::size_t max_watches = 0);

}  // namespace tarnwick::core
