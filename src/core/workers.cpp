/*
 * Runs submitted jobs on a fixed set of threads that share one mutex-guarded deque: submission
 * appends and wakes one thread, each thread takes jobs from the front, and destruction clears the
 * queue and joins every thread.
 */
#include "core/workers.h"

#include <algorithm>

namespace tarnwick::core {

Workers::Workers(unsigned count) {
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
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
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued jobs, which the destructor has already dropped.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();  // a packaged task: exceptions land in its future
  }
}

}  // namespace tarnwick::core
