/*
 * Draws the scan's progress from the reports of the scanning thread. Reading reports become one
 * rewritten line with a percentage and a time estimate, and other phases show their message. The
 * "Finishing the index" message starts a ticker thread that redraws the elapsed time every second
 * until the next report or finish(). Drawing, the phase clock and the ticker flag are all shared
 * under mutex_. The ticker is stopped by clearing finishing_, notifying, and joining outside the
 * lock.
 */
#include "cli/scan_progress.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cli/terminal.h"
#include "core/base/format.h"

namespace tarnwick::cli {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLineWidth = 78;
// A phase message equal to this text starts the ticker, which redraws it with the elapsed clock
// appended.
constexpr const char* kFinishing = "Finishing the index";
// An estimate needs a little history before it means anything.
constexpr seconds kEstimateAfter{2};

seconds since(Clock::time_point start) {
  return std::chrono::duration_cast<seconds>(Clock::now() - start);
}

}  // namespace

std::string ScanProgress::clock(seconds elapsed) { return core::elapsed_clock(elapsed.count()); }

std::string ScanProgress::time_left(seconds left) {
  // Never shows less than 1 s, and past 59 s rounds to the nearest minute: 90 s gives "about 2 min
  // left", and 3700 s gives 62 minutes, "about 1 h 2 min left".
  const long long s = std::max<long long>(left.count(), 1);
  if (s < 60) return "about " + std::to_string(s) + " s left";
  const long long minutes = (s + 30) / 60;
  if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
  return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
         " min left";
}

std::string ScanProgress::reading_line(const core::Progress& p, seconds elapsed) {
  std::string line =
      "Reading " + core::group_digits(p.current) + " of " + core::group_digits(p.total);
  if (p.total > 0) {
    const long long percent = std::min<long long>(100, p.current * 100 / p.total);
    line += " (" + std::to_string(percent) + " %";
    if (elapsed >= kEstimateAfter && p.current > 0 && p.current < p.total) {
      // Assumes each remaining file takes this folder's average so far: 10 s for 50 of 200 files
      // gives 0.2 s each and "about 30 s left".
      const double per_file = static_cast<double>(elapsed.count()) / static_cast<double>(p.current);
      const auto left = static_cast<long long>(per_file * static_cast<double>(p.total - p.current));
      line += ", " + time_left(seconds(left));
    }
    line += ")";
  }
  return line + ": " + terminal_safe(p.filename);
}

ScanProgress::ScanProgress(bool terminal) : terminal_(terminal), phase_start_(Clock::now()) {}

// Joins any ticker before the members go away; a std::thread that is still joinable when destroyed
// ends the program.
ScanProgress::~ScanProgress() { finish(); }

void ScanProgress::report(const core::Progress& p) {
  std::unique_lock lock(mutex_);
  // Any report after finishing ends the ticker first, so the ticker cannot overwrite the new line.
  if (finishing_) stop_ticker(lock);
  if (p.phase == core::ScanPhase::kDone || p.phase == core::ScanPhase::kCancelled) return;  // the caller prints the summary
  if (p.phase == core::ScanPhase::kReading) {
    // A new folder starts its count again.
    if (p.total != folder_total_ || p.current == 1) {
      // A change of total, or a count back at 1, resets the clock that the estimate divides by.
      phase_start_ = Clock::now();
      folder_total_ = p.total;
    }
    // A scanned PDF being recognised says which page it is on.
    if (terminal_) {
      show(p.message.empty() ? reading_line(p, since(phase_start_)) : terminal_safe(p.message));
    }
    return;
  }
  std::string line = terminal_safe(p.message);
  if (p.phase == core::ScanPhase::kEmbedding && p.total > 0) {
    line = "Understanding passages (" + core::group_digits(p.current) + " of " +
           core::group_digits(p.total) + ")";
  }
  if (!terminal_) {
    std::cout << line << "\n" << std::flush;
    return;
  }
  show(line);
  if (p.message == kFinishing) {
    finishing_ = true;
    phase_start_ = Clock::now();
    ticker_ = std::thread([this] { tick(); });
  }
}

void ScanProgress::finish() {
  std::unique_lock lock(mutex_);
  if (finishing_) stop_ticker(lock);
  // "\r\x1b[2K" returns to the start of the line and erases it; dirty_ records that a live line is
  // on screen, so nothing is cleared that was not drawn.
  if (dirty_) std::cout << "\r\x1b[2K" << std::flush;
  dirty_ = false;
}

void ScanProgress::show(const std::string& line) {
  std::cout << "\r\x1b[2K" << fit_width(line, kLineWidth) << std::flush;
  dirty_ = true;
}

void ScanProgress::stop_ticker(std::unique_lock<std::mutex>& lock) {
  finishing_ = false;
  wake_.notify_all();
  if (ticker_.joinable()) {
    std::thread t = std::move(ticker_);
    // The ticker needs mutex_ to see that finishing_ is false and leave its loop, so joining while
    // holding the lock would never return.
    lock.unlock();
    t.join();
    lock.lock();
  }
}

void ScanProgress::tick() {
  std::unique_lock lock(mutex_);
  while (finishing_) {
    wake_.wait_for(lock, seconds(1));
    // wait_for also returns early on notify_all from stop_ticker, and this check makes that
    // wake-up end the loop without drawing.
    if (!finishing_) break;
    show(std::string(kFinishing) + " (" + clock(since(phase_start_)) + ")");
  }
}

}  // namespace tarnwick::cli
