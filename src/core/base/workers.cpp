/*
 * Each pool thread loops in run. It takes the oldest ordinary job, or, only when none waits, a
 * background job while fewer than background_limit_ are running.
 */
#include "core/base/workers.h"

#include <algorithm>

namespace tarnwick::core {

// Four threads allow three background jobs; one thread still allows one.
Workers::Workers(unsigned count) : background_limit_(std::max(1U, count - 1)) {
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Clearing destroys the queued tasks, which breaks their promises.
    queue_.clear();
    background_.clear();
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned Workers::for_this_machine() {
  return std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
}

void Workers::run() {
  for (;;) {
    std::function<void()> job;
    bool background = false;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] {
        return stopping_ || !queue_.empty() ||
               (!background_.empty() && background_running_ < background_limit_);
      });
      if (stopping_) return;
      background = queue_.empty();
      auto& from = background ? background_ : queue_;
      job = std::move(from.front());
      from.pop_front();
      if (background) ++background_running_;
    }
    job();  // a packaged task: exceptions land in its future
    if (background) {
      {
        std::lock_guard lock(mutex_);
        --background_running_;
      }
      // A finished background job may let a waiting thread start another.
      ready_.notify_all();
    }
  }
}

}  // namespace tarnwick::core
