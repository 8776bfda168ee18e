#pragma once
// The scan's live progress line. On a terminal one line is rewritten in place:
// the file being read with its share of the folder as a percentage and an
// estimate of the time left, and, while the index is being finished, the time
// that has passed (kept moving by a ticker thread, since no reports arrive
// then). Elsewhere only the phase messages are written, one per line.
// Thread-safe: reports arrive on the scanning thread, the ticker runs on its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/library/library.h"

namespace tarnwick::cli {

class ScanProgress {
 public:
  // `terminal`: standard output is a terminal, so the line is rewritten in place.
  explicit ScanProgress(bool terminal);
  ~ScanProgress();
  ScanProgress(const ScanProgress&) = delete;
  ScanProgress& operator=(const ScanProgress&) = delete;

  void report(const core::Progress& p);
  // Clears the live line and stops the ticker; the caller prints the summary.
  void finish();

  // The line shown for a report of the reading phase, given how long this
  // folder's reading has taken so far (exposed for tests).
  static std::string reading_line(const core::Progress& p, std::chrono::seconds elapsed);
  // "about 40 s left", "about 3 min left", "about 1 h 5 min left".
  static std::string time_left(std::chrono::seconds left);
  // "0:07", "12:30", "1:02:03".
  static std::string clock(std::chrono::seconds elapsed);

 private:
  void show(const std::string& line);  // mutex_ held
  void stop_ticker(std::unique_lock<std::mutex>& lock);
  void tick();

  const bool terminal_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;                                 // GUARDED_BY(mutex_)
  bool finishing_ = false;                             // GUARDED_BY(mutex_)
  std::chrono::steady_clock::time_point phase_start_;  // GUARDED_BY(mutex_)
  std::int64_t folder_total_ = -1;                     // GUARDED_BY(mutex_)
  std::thread ticker_;                                 // started and joined under mutex_ rules
};

}  // namespace tarnwick::cli
