#pragma once
// A small fixed pool of threads that runs submitted jobs in submission order
// and hands each result back through a future. Used by the scan to read and
// split files ahead of the one thread that writes them to the store.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarnwick::core {

class Workers {
 public:
  explicit Workers(unsigned count);
  // Drops the jobs no thread has started (their futures report a broken
  // promise) and waits for the running ones to end.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job`; its result or exception arrives through the future. A
  // background job runs only when no other job waits, and on at most all but
  // one of the threads, so it never holds up the jobs wanted next.
  template <typename Fn>
  auto submit(Fn&& job, bool background = false) -> std::future<std::invoke_result_t<Fn&>> {
    using Result = std::invoke_result_t<Fn&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Fn>(job));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      (background ? background_ : queue_).emplace_back([task] { (*task)(); });
    }
    ready_.notify_all();
    return future;
  }

  // Threads for a machine: one per core, at least one and at most four.
  static unsigned for_this_machine();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> background_;
  unsigned background_running_ = 0;
  unsigned background_limit_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::core
