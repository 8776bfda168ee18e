#pragma once
// LiveIndex: keeps the library in line with its registered folders while a
// front end runs. It watches every directory a scan of the folders would walk
// (a FolderWatcher), gathers what changes, waits until the changes settle (an
// editor's save through a temporary file and a rename, a checkout touching
// thousands of files) and applies them with the scan's own rules
// (Library::apply_changes), then fills in missing embeddings.
//
// One process watches a library at a time: whoever holds the watch lock beside
// the database. The others stand by and take over when the holder exits. The
// holder keeps its state in the lock file, so any process can tell whether the
// library is watched and whether the system's watch limit was reached
// (`read_watch_state`). Directories beyond the limit are checked every
// `poll` instead, by listing them.
//
// Threads: a LiveIndex runs one thread of its own, from construction to
// `stop`. The listener's callbacks run on that thread and must return quickly
// (a window hands them to its interface thread). `stop` and
// `folders_changed` may be called from any thread. The Library must outlive
// the LiveIndex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/library/library.h"

namespace tarnwick::core {

enum class WatchMode {
  kOff,          // no process watches the library
  kStarting,     // this process is setting its watches up
  kWatching,     // this process (or, in a report read from outside, some process) watches
  kStandby,      // another process watches; this one takes over when it exits
  kUnavailable,  // the system offers no way to watch
};
// "off", "starting", "watching", "standby", "unavailable".
const char* watch_mode_name(WatchMode mode);

struct WatchState {
  WatchMode mode = WatchMode::kOff;
  std::int64_t watched = 0;       // directories watched
  std::int64_t unwatched = 0;     // directories beyond the watch limit, checked every poll
  std::int64_t poll_seconds = 0;  // how often those are checked

  bool limit_reached() const { return unwatched > 0; }
  bool operator==(const WatchState&) const = default;
};

// The lock file beside the database whose holder watches the library.
std::string watch_lock_path(const std::filesystem::path& db_path);

// What the process watching the library at `db_path` reports (mode kWatching),
// or mode kOff when none watches. Never fails.
WatchState read_watch_state(const std::filesystem::path& db_path);

// "Watch limit reached: {n} folders are checked every {s} seconds instead",
// the count grouped with commas; empty when the limit was not reached.
std::string watch_limit_line(const WatchState& state);

class LiveIndex {
 public:
  struct Options {
    // Changes are applied once none has come for `quiet`, or once the oldest
    // has waited `max_delay` (so a steady stream is applied in slices).
    std::chrono::milliseconds quiet{300};
    std::chrono::milliseconds max_delay{1500};
    // How often directories beyond the watch limit are listed.
    std::chrono::milliseconds poll{std::chrono::seconds(30)};
    // How often a standing-by process tries to take the watch over, and how
    // often the registered folders and settings are read again.
    std::chrono::milliseconds recheck{std::chrono::seconds(2)};
    // Directories watched at most (0: as many as the system allows).
    std::size_t max_watches = 0;
    // Check every folder once the watch is taken (it is always done when the
    // watch is taken over from another process, which may have missed changes).
    bool catch_up = false;
  };

  struct Listener {
    std::function<void(const WatchState&)> state_changed;
    // Before applying a batch of many (50 or more) changed paths.
    std::function<void(std::size_t paths)> applying;
    // After changes were applied (never called with none).
    std::function<void(const std::vector<AppliedChange>&)> applied;
    // A failure while applying (a database error); the watch goes on.
    std::function<void(const std::string&)> failed;
  };

  // Starts watching the folders of `library` on a thread of its own.
  LiveIndex(Library& library, Listener listener, Options options);
  LiveIndex(Library& library, Listener listener) : LiveIndex(library, std::move(listener), {}) {}
  // Stops and waits for the thread.
  ~LiveIndex();
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;

  // Stops watching, lets go of the watch lock and waits for the thread; a
  // batch being applied stops at its next file.
  void stop();
  // Reads the registered folders again now (after adding or removing one).
  void folders_changed();
  WatchState state() const;

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
  std::thread thread_;
};

}  // namespace tarnwick::core
