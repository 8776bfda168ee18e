/*
 * Runs window jobs on threads of their own and queues results back to the interface thread. Each
 * thread captures the shared `Shared` block, its own `done` flag and a stop token. When it ends,
 * it sets `done` and decrements `running` under the mutex, then notifies `ended`. `start` reaps
 * ended jobs first so `jobs_` does not keep finished threads. `close` requests stop, waits on
 * `ended` up to the bound, joins what has ended and detaches the rest. A process-wide atomic
 * counts live threads across all windows.
 */
#include "ui/worker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "shell/log.h"

namespace tarnwick::ui {
namespace {

// Counts threads of all Workers, including detached ones, since each decrements it itself at its
// end.
std::atomic<int> g_live_workers{0};

// Runs `fn`, logging what it throws, so that nothing escapes into the event
// loop or ends a worker's thread.
void run_logged(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    shell::log(std::string("[UI] ") + e.what());
  } catch (...) {
    shell::log("[UI] unknown failure");
  }
}

}  // namespace

// What the jobs' threads share with their owner; kept alive by every thread,
// so a job let go by `close` still has it when it ends.
struct Workers::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;  // guarded by mutex
};

Workers::Workers() : shared_(std::make_shared<Shared>()) {}

Workers::~Workers() { close(); }

void Workers::start(std::function<void(std::stop_token)> fn) {
  if (closed_) {
    shell::log("[UI] work asked for after the window closed; not started");
    return;
  }
  reap();
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(shared_->mutex);
    // Counted before the thread exists, so a close called right after start already waits for it.
    ++shared_->running;
  }
  ++g_live_workers;
  // Captures shared_ by value: a detached thread keeps Shared alive after its Workers is
  // destroyed.
  std::thread thread([shared = shared_, done, token = stop_.get_token(), fn = std::move(fn)] {
    run_logged([&] { fn(token); });
    {
      std::lock_guard lock(shared->mutex);
      *done = true;
      --shared->running;
    }
    --g_live_workers;
    shared->ended.notify_all();
  });
  jobs_.push_back({std::move(thread), std::move(done)});
}

void Workers::reap() {
  std::lock_guard lock(shared_->mutex);
  // A job with done set has left its locked section, so joining it here cannot deadlock; the join
  // waits only for its last counter decrement and notify.
  std::erase_if(jobs_, [](Job& job) {
    if (!*job.done) return false;
    job.thread.join();
    return true;
  });
}

bool Workers::close(std::chrono::milliseconds bound) {
  // The first close clears jobs_, and start adds nothing afterwards, so repeated calls return
  // true.
  if (closed_) return jobs_.empty();
  closed_ = true;
  stop_.request_stop();
  bool all_ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    // With a predicate, wait_for returns the predicate's value at the end, which is true only when
    // running reached 0 within the bound.
    all_ended = shared_->ended.wait_for(lock, bound, [this] { return shared_->running == 0; });
  }
  reap();
  // Jobs left after reap are still running; detaching lets jobs_ be cleared without blocking.
  for (Job& job : jobs_) job.thread.detach();
  if (!jobs_.empty()) {
    shell::log("[UI] " + std::to_string(jobs_.size()) +
               " background job(s) still running at close; let go");
  }
  jobs_.clear();
  return all_ended;
}

int Workers::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

int live_workers() { return g_live_workers.load(); }

void post_to_interface(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  // The lambda runs on the application object's thread; invokeMethod reports false when it cannot
  // queue, and a null application is checked first.
  const bool queued =
      app != nullptr && QMetaObject::invokeMethod(
                            app, [fn = std::move(fn)] { run_logged(fn); }, Qt::QueuedConnection);
  if (!queued) shell::log("[UI] a result arrived after the interface had gone; dropped");
}

}  // namespace tarnwick::ui
