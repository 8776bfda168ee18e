#pragma once
// Background work for the windows and the way its results come back.
//
// A window owns a `Workers`: each job runs on a thread of its own that the
// window keeps, with a stop token. Closing the window asks every job to stop
// and waits for them, up to a bound, so that nothing of the window's still
// runs once it is gone. A job holds only what it was given (the Library
// through a shared pointer, copies of its inputs), never a window: what it has
// to say goes through `deliver`, which hands it to the interface thread
// through Qt's queued delivery and runs it there only while the receiving
// object still exists.

#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::ui {

// The jobs of one window. Owned by the window; every member is called on the
// interface thread. A job must own everything it uses; a failure it throws is
// logged as "[UI] {message}" and ends only that job.
class Workers {
 public:
  Workers();
  // Closes with the default bound when `close` was not called.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts `fn` on a new thread with a token that is set once `close` is
  // called. After `close` nothing starts (logged instead).
  void start(std::function<void(std::stop_token)> fn);

  // Sets every job's stop token and waits until all have ended or `bound` has
  // passed. Returns true when all ended. A job still running at the bound (one
  // waiting on a model server, whose replies the HTTP client bounds by its own
  // time limits) is let go: its thread is detached and it keeps only what it
  // owns, so it may end later without touching the window. Idempotent.
  bool close(std::chrono::milliseconds bound = kCloseWait);

  // How many of these jobs are running now.
  int running() const;

  static constexpr std::chrono::milliseconds kCloseWait{3000};

 private:
  struct Shared;
  struct Job {
    std::thread thread;
    std::shared_ptr<bool> done;  // read and written under Shared::mutex
  };
  // Joins the threads of the jobs that have ended.
  void reap();

  std::shared_ptr<Shared> shared_;
  std::stop_source stop_;
  std::vector<Job> jobs_;
  bool closed_ = false;
};

// How many jobs of every window are still running, including those a close let
// go. Any thread.
int live_workers();

// Queues `fn` to run on the interface thread (the application object's
// thread), after everything queued before it from the same thread. Delivery
// needs a running application object; without one `fn` is dropped and logged.
// A failure thrown by `fn` is logged as "[UI] {message}" and goes no further.
// Any thread.
void post_to_interface(std::function<void()> fn);

// Queues `fn(receiver)` to run on the interface thread, only if `receiver`
// still exists by then (checked there, where it is destroyed). The worker
// keeps a guarded pointer only; it never touches the receiver itself. Any thread.
template <class T>
void deliver(QPointer<T> receiver, std::function<void(T&)> fn) {
  post_to_interface([receiver = std::move(receiver), fn = std::move(fn)] {
    if (receiver) fn(*receiver);
  });
}

}  // namespace tarnwick::ui
