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

  // Queues `job`; its result or exception arrives through the future.
  template <typename Fn>
  auto submit(Fn&& job) -> std::future<std::invoke_result_t<Fn&>> {
    using Result = std::invoke_result_t<Fn&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Fn>(job));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return future;
  }

  // Threads for a machine: one per core, at least one and at most four.
  static unsigned for_this_machine();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::core
