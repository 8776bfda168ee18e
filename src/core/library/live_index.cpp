#include "core/library/live_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/base/error.h"
#include "core/base/file_lock.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/library/folder_watcher.h"
#include "core/readers/extract.h"

namespace tarnwick::core {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The one table of watch mode names, as the window and agents show them.
constexpr std::array<std::pair<WatchMode, const char*>, 5> kWatchModeNames = {{
    {WatchMode::kOff, "off"},
    {WatchMode::kStarting, "starting"},
    {WatchMode::kWatching, "watching"},
    {WatchMode::kStandby, "standby"},
    {WatchMode::kUnavailable, "unavailable"},
}};

// Batches at least this large are announced before they are applied.
constexpr std::size_t kManyChanges = 50;
// A batch a scan kept from being applied is tried again this much later.
constexpr std::chrono::milliseconds kBusyRetry{500};

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes `dir` and everything below it from a sorted set of paths. What lies
// below sorts together, right after `dir` + "/" (not right after `dir`: "a b"
// sorts between "a" and "a/b").
template <typename Fn>
void erase_tree(std::set<std::string>& paths, const std::string& dir, Fn&& each) {
  if (const auto it = paths.find(dir); it != paths.end()) {
    each(*it);
    paths.erase(it);
  }
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  for (auto it = paths.lower_bound(prefix); it != paths.end() && it->starts_with(prefix);) {
    each(*it);
    it = paths.erase(it);
  }
}

}  // namespace

const char* watch_mode_name(WatchMode mode) {
  for (const auto& [each, name] : kWatchModeNames) {
    if (each == mode) return name;
  }
  return "off";
}

std::string watch_lock_path(const fs::path& db_path) {
  return fs::absolute(db_path).string() + "-watch";
}

WatchState read_watch_state(const fs::path& db_path) {
  WatchState state;
  const std::string path = watch_lock_path(db_path);
  if (!FileLock::held_exclusively(path)) return state;
  state.mode = WatchMode::kWatching;
  const auto text = FileLock::read_text(path);
  if (!text) return state;
  const auto report = nlohmann::json::parse(*text, nullptr, false);
  if (!report.is_object()) return state;
  const auto number = [&report](const char* key) -> std::int64_t {
    const auto it = report.find(key);
    return it != report.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  state.watched = number("watched");
  state.unwatched = number("unwatched");
  state.poll_seconds = number("poll_seconds");
  return state;
}

std::string watch_limit_line(const WatchState& state) {
  if (!state.limit_reached()) return "";
  return "Watch limit reached: " + group_digits(state.unwatched) + " folders are checked every " +
         std::to_string(state.poll_seconds) + " seconds instead";
}

// ---- the watching thread ----------------------------------------------------------------

class LiveIndex::Worker {
 public:
  Worker(Library& library, Listener listener, Options options)
      : library_(library), listener_(std::move(listener)), options_(options) {}

  void run();
  void stop() {
    stopping_.store(true);
    std::lock_guard lock(watcher_mutex_);
    if (watcher_) watcher_->wake();
  }
  void folders_changed() {
    folders_changed_.store(true);
    std::lock_guard lock(watcher_mutex_);
    if (watcher_) watcher_->wake();
  }
  WatchState state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
  }

 private:
  using Folders = std::vector<std::pair<std::string, bool>>;

  bool take_watch_lock();
  void start_watching(bool catch_up);
  void stop_watching();
  void watch_tree(const std::string& dir);
  void unwatch_tree(const std::string& dir);
  bool walked(const std::string& dir);
  void take(const std::vector<WatchEvent>& events);
  void note_change() {
    const auto now = Clock::now();
    if (pending_.empty()) first_pending_ = now;
    last_event_ = now;
  }
  void recheck_folders();
  void poll_unwatched();
  void apply_if_due();
  void apply();
  std::chrono::milliseconds next_timeout() const;
  void publish(WatchMode mode);
  void set_state(const WatchState& state);

  Library& library_;
  Listener listener_;
  Options options_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> folders_changed_{false};

  mutable std::mutex watcher_mutex_;
  std::unique_ptr<FolderWatcher> watcher_;  // GUARDED_BY(watcher_mutex_) when set or woken
  mutable std::mutex state_mutex_;
  WatchState state_;  // GUARDED_BY(state_mutex_)

  // Everything below belongs to the watching thread.
  std::optional<FileLock> lock_;
  Folders folders_;
  bool skip_hidden_ = true;
  std::set<std::string> watched_;
  std::set<std::string> unwatched_;  // beyond the watch limit
  std::set<std::string> missing_;    // registered folders that do not exist now
  ChangeSet pending_;
  Clock::time_point first_pending_{};
  Clock::time_point last_event_{};
  Clock::time_point retry_at_{};
  Clock::time_point next_poll_{};
  Clock::time_point next_recheck_{};
};

void LiveIndex::Worker::run() {
  try {
    auto watcher = make_folder_watcher(options_.max_watches);
    std::lock_guard lock(watcher_mutex_);
    watcher_ = std::move(watcher);
  } catch (const Error& e) {
    publish(WatchMode::kUnavailable);
    if (listener_.failed) listener_.failed(e.what());
    return;
  }
  bool waited = false;
  while (!stopping_.load()) {
    try {
      if (!lock_) {
        if (!take_watch_lock()) {
          waited = true;
          watcher_->wait(options_.recheck);
          continue;
        }
        start_watching(options_.catch_up || waited);
      }
      take(watcher_->wait(next_timeout()));
      if (stopping_.load()) break;
      const auto now = Clock::now();
      if (folders_changed_.exchange(false) || now >= next_recheck_) recheck_folders();
      if (!unwatched_.empty() && now >= next_poll_) poll_unwatched();
      apply_if_due();
    } catch (const std::exception& e) {
      // A failing notification channel or database: say so, and start over
      // after a pause rather than spin.
      if (listener_.failed) listener_.failed(e.what());
      stop_watching();
      lock_.reset();
      waited = true;  // changes may have been missed meanwhile
      if (!stopping_.load()) watcher_->wait(options_.recheck);
    }
  }
  stop_watching();
  lock_.reset();
  publish(WatchMode::kOff);
}

bool LiveIndex::Worker::take_watch_lock() {
  const fs::path& db = library_.store().db_path();
  lock_ = FileLock::try_exclusive(watch_lock_path(db));
  if (lock_) return true;
  // Standing by: show what the watching process reports, limit included.
  WatchState other = read_watch_state(db);
  other.mode = WatchMode::kStandby;
  set_state(other);
  return false;
}

void LiveIndex::Worker::start_watching(bool catch_up) {
  publish(WatchMode::kStarting);
  folders_ = library_.folders();
  skip_hidden_ = library_.settings()->skip_hidden;
  for (const auto& [folder, recursive] : folders_) {
    if (!is_directory(folder)) {
      missing_.insert(folder);
      continue;
    }
    if (recursive) {
      watch_tree(folder);
    } else if (watcher_->watch(folder) == WatchOutcome::kWatching) {
      watched_.insert(folder);
    } else {
      unwatched_.insert(folder);
    }
    if (catch_up) pending_.trees.push_back(folder);
  }
  if (catch_up && !pending_.empty())
    first_pending_ = last_event_ = Clock::now() - options_.max_delay;
  next_recheck_ = Clock::now() + options_.recheck;
  next_poll_ = Clock::now() + options_.poll;
  publish(WatchMode::kWatching);
}

void LiveIndex::Worker::stop_watching() {
  for (const auto& dir : watched_) watcher_->unwatch(dir);
  watched_.clear();
  unwatched_.clear();
  missing_.clear();
  pending_ = {};
}

void LiveIndex::Worker::watch_tree(const std::string& dir) {
  for (const std::string& d : library_.walked_directories(dir)) {
    if (watched_.contains(d)) continue;
    switch (watcher_->watch(d)) {
      case WatchOutcome::kWatching:
        watched_.insert(d);
        unwatched_.erase(d);
        break;
      case WatchOutcome::kLimitReached:
        unwatched_.insert(d);
        break;
      case WatchOutcome::kFailed:
        break;  // gone again, or not readable: nothing a scan would find there
    }
  }
}

void LiveIndex::Worker::unwatch_tree(const std::string& dir) {
  erase_tree(watched_, dir, [this](const std::string& d) { watcher_->unwatch(d); });
  erase_tree(unwatched_, dir, [](const std::string&) {});
}

bool LiveIndex::Worker::walked(const std::string& dir) {
  return std::any_of(folders_.begin(), folders_.end(), [&](const auto& f) {
    return library_.walks_directory(f.first, f.second, dir);
  });
}

void LiveIndex::Worker::take(const std::vector<WatchEvent>& events) {
  const auto counts = [this] { return std::make_pair(watched_.size(), unwatched_.size()); };
  const auto before = counts();
  for (const WatchEvent& e : events) {
    switch (e.kind) {
      case WatchEventKind::kFileChanged:
        // Only a supported name can be or have been a document.
        if (!is_supported(e.path)) break;
        note_change();
        pending_.files.push_back(e.path);
        break;
      case WatchEventKind::kDirectoryAdded:
        if (!walked(e.path)) break;
        watch_tree(e.path);
        note_change();
        pending_.trees.push_back(e.path);
        break;
      case WatchEventKind::kDirectoryRemoved:
        unwatch_tree(e.path);
        note_change();
        pending_.trees.push_back(e.path);
        break;
      case WatchEventKind::kWatchedGone: {
        const bool registered = std::any_of(folders_.begin(), folders_.end(),
                                            [&](const auto& f) { return f.first == e.path; });
        unwatch_tree(e.path);
        if (registered) {
          // A registered folder that has gone keeps its documents, as in a
          // scan; it is watched again when it comes back.
          missing_.insert(e.path);
        } else {
          note_change();
          pending_.trees.push_back(e.path);
        }
        break;
      }
      case WatchEventKind::kOverflow:
        // Events were lost: check every folder whole.
        for (const auto& [folder, recursive] : folders_) {
          if (missing_.contains(folder)) continue;
          note_change();
          pending_.trees.push_back(folder);
        }
        break;
    }
  }
  if (counts() != before) publish(WatchMode::kWatching);
}

void LiveIndex::Worker::recheck_folders() {
  next_recheck_ = Clock::now() + options_.recheck;
  const Folders folders = library_.folders();
  const bool skip_hidden = library_.settings()->skip_hidden;
  if (folders != folders_ || skip_hidden != skip_hidden_) {
    // Folders added or removed, or the walk rules changed: watch anew, and
    // walk the folders that are new (their files may not be indexed yet).
    Folders before = folders_;
    stop_watching();
    start_watching(false);
    for (const auto& entry : folders_) {
      const std::string& folder = entry.first;  // named plainly so that lambdas may capture it
      const bool known = std::any_of(before.begin(), before.end(),
                                     [&](const auto& f) { return f.first == folder; });
      if (!known && !missing_.contains(folder)) {
        note_change();
        pending_.trees.push_back(folder);
      }
    }
    return;
  }
  for (auto it = missing_.begin(); it != missing_.end();) {
    if (!is_directory(*it)) {
      ++it;
      continue;
    }
    // A folder back in its place: watch it and read what it holds now.
    const std::string folder = *it;
    it = missing_.erase(it);
    const bool recursive = std::any_of(folders_.begin(), folders_.end(), [&](const auto& f) {
      return f.first == folder && f.second;
    });
    if (recursive) {
      watch_tree(folder);
    } else if (watcher_->watch(folder) == WatchOutcome::kWatching) {
      watched_.insert(folder);
    }
    note_change();
    pending_.trees.push_back(folder);
    publish(WatchMode::kWatching);
  }
}

void LiveIndex::Worker::poll_unwatched() {
  next_poll_ = Clock::now() + options_.poll;
  const std::vector<std::string> dirs(unwatched_.begin(), unwatched_.end());
  for (const std::string& dir : dirs) {
    if (!unwatched_.contains(dir)) continue;  // taken in by a tree watched meanwhile
    if (!is_directory(dir)) {
      unwatch_tree(dir);
      note_change();
      pending_.trees.push_back(dir);
      continue;
    }
    // Watches freed or a raised limit: watch it after all.
    if (watcher_->watch(dir) == WatchOutcome::kWatching) {
      unwatched_.erase(dir);
      watched_.insert(dir);
    }
    note_change();
    pending_.directories.push_back(dir);
    // Subdirectories neither watched nor known are new: walk them whole.
    for (const std::string& sub : library_.walked_directories(dir)) {
      if (sub == dir || watched_.contains(sub) || unwatched_.contains(sub)) continue;
      if (!walked(sub)) continue;
      watch_tree(sub);
      pending_.trees.push_back(sub);
    }
  }
  publish(WatchMode::kWatching);
  first_pending_ = last_event_ = Clock::now() - options_.max_delay;
}

void LiveIndex::Worker::apply_if_due() {
  if (pending_.empty()) return;
  const auto now = Clock::now();
  if (now < retry_at_) return;
  if (now - last_event_ < options_.quiet && now - first_pending_ < options_.max_delay) return;
  apply();
}

void LiveIndex::Worker::apply() {
  const std::size_t paths =
      pending_.files.size() + pending_.trees.size() + pending_.directories.size();
  if (paths >= kManyChanges && listener_.applying) listener_.applying(paths);
  ApplyResult result;
  try {
    result = library_.apply_changes(pending_, &stopping_);
  } catch (const std::exception&) {
    pending_ = {};  // a failure that would only come back: drop the batch
    throw;
  }
  if (result.busy) {
    // A scan holds the index: it may well find these changes itself, and
    // what it does not is applied once it is done. (A scan that was already
    // past a changed file's folder has not seen the change.)
    retry_at_ = Clock::now() + kBusyRetry;
    return;
  }
  if (result.cancelled) return;
  pending_ = {};
  if (result.changes.empty()) return;
  library_.backfill_embeddings(nullptr);
  if (listener_.applied) listener_.applied(result.changes);
}

std::chrono::milliseconds LiveIndex::Worker::next_timeout() const {
  const auto now = Clock::now();
  Clock::time_point due = next_recheck_;
  if (!unwatched_.empty()) due = std::min(due, next_poll_);
  if (!pending_.empty()) {
    due = std::min({due, last_event_ + options_.quiet, first_pending_ + options_.max_delay});
    due = std::max(due, retry_at_);
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  return std::max(wait, std::chrono::milliseconds(0));
}

void LiveIndex::Worker::publish(WatchMode mode) {
  WatchState state;
  state.mode = mode;
  state.watched = static_cast<std::int64_t>(watched_.size());
  state.unwatched = static_cast<std::int64_t>(unwatched_.size());
  state.poll_seconds = std::chrono::ceil<std::chrono::seconds>(options_.poll).count();
  if (lock_ && (mode == WatchMode::kWatching || mode == WatchMode::kStarting)) {
    nlohmann::ordered_json report = {{"pid", static_cast<std::int64_t>(::getpid())},
                                     {"watched", state.watched},
                                     {"unwatched", state.unwatched},
                                     {"poll_seconds", state.poll_seconds}};
    lock_->write_text(report.dump() + "\n");
  }
  set_state(state);
}

void LiveIndex::Worker::set_state(const WatchState& state) {
  {
    std::lock_guard lock(state_mutex_);
    if (state_ == state) return;
    state_ = state;
  }
  if (listener_.state_changed) listener_.state_changed(state);
}

// ---- LiveIndex ---------------------------------------------------------------------------

LiveIndex::LiveIndex(Library& library, Listener listener, Options options)
    : worker_(std::make_unique<Worker>(library, std::move(listener), options)) {
  thread_ = std::thread([worker = worker_.get()] { worker->run(); });
}

LiveIndex::~LiveIndex() { stop(); }

void LiveIndex::stop() {
  worker_->stop();
  if (thread_.joinable()) thread_.join();
}

void LiveIndex::folders_changed() { worker_->folders_changed(); }

WatchState LiveIndex::state() const { return worker_->state(); }

}  // namespace tarnwick::core
