/*
 * Runs the watch command. It blocks the stop signals, starts a LiveIndex that catches up and then
 * follows the library's folders, and waits in sigwait until one of those signals arrives before
 * stopping it. WatchPrinter turns the listener's callbacks into output. Its mutex keeps lines from
 * interleaving, and it remembers what was last shown so that repeated states print nothing.
 */
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <mutex>

#include "cli/handlers.h"
#include "cli/terminal.h"
#include "core/library/live_index.h"

namespace tarnwick::cli {
namespace {

using core::WatchMode;

// The lines the watch writes; the listener's calls arrive on the watching
// thread while the main thread waits for a signal.
class WatchPrinter {
 public:
  explicit WatchPrinter(core::Library& library) : library_(library) {}

  // The callbacks capture this, so the printer must outlive the LiveIndex that calls them;
  // watch_folders declares the printer first, so it is destroyed last.
  core::LiveIndex::Listener listener() {
    core::LiveIndex::Listener l;
    l.state_changed = [this](const core::WatchState& s) { state_changed(s); };
    l.applied = [this](const std::vector<core::AppliedChange>& c) { applied(c); };
    l.failed = [this](const std::string& message) { failed(message); };
    return l;
  }

 private:
  void state_changed(const core::WatchState& s) {
    std::lock_guard lock(mutex_);
    if (s.mode == WatchMode::kStandby && shown_ != WatchMode::kStandby) {
      std::cout << "Another program is following this library; waiting to take over.\n";
    } else if (s.mode == WatchMode::kWatching && shown_ != WatchMode::kWatching) {
      std::cout << "Watching " << library_.folders().size() << " folders for changes.\n";
    }
    // Only these two modes are remembered, so a state in another mode neither prints nor makes the
    // next Standby or Watching line repeat.
    if (s.mode == WatchMode::kStandby || s.mode == WatchMode::kWatching) shown_ = s.mode;
    // The limit line is considered only when the count of unwatched folders changes, not on every
    // state report.
    if (s.mode == WatchMode::kWatching && s.unwatched != shown_unwatched_) {
      shown_unwatched_ = s.unwatched;
      if (s.limit_reached()) std::cout << core::watch_limit_line(s) << ".\n";
    }
    std::cout << std::flush;
  }

  void applied(const std::vector<core::AppliedChange>& changes) {
    std::lock_guard lock(mutex_);
    for (const auto& c : changes) {
      std::cout << core::change_kind_name(c.kind) << " " << terminal_safe(c.path);
      if (!c.reason.empty()) std::cout << ": " << terminal_safe(c.reason);
      std::cout << "\n";
    }
    std::cout << std::flush;
  }

  void failed(const std::string& message) {
    std::lock_guard lock(mutex_);
    std::cerr << "tarnwick-cli: " << message << std::endl;
  }

  core::Library& library_;
  std::mutex mutex_;
  WatchMode shown_ = WatchMode::kOff;  // GUARDED_BY(mutex_)
  std::int64_t shown_unwatched_ = 0;   // GUARDED_BY(mutex_)
};

}  // namespace

int watch_folders(const Invocation& call) {
  // Blocked before the watching thread starts, which inherits the mask, so
  // that only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  WatchPrinter printer(call.library);
  core::LiveIndex::Options options;
  // With catch_up set, the LiveIndex first brings the library up to date with the folders before
  // it follows their changes.
  options.catch_up = true;
  core::LiveIndex live(call.library, printer.listener(), options);
  int signal = 0;
  // Any of the three signals ends the watch with status 0, so an interrupt counts as a normal end.
  sigwait(&stop_signals, &signal);
  live.stop();
  return 0;
}

}  // namespace tarnwick::cli
