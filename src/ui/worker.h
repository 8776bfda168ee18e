#pragma once
// Background work for the windows and the way its results come back.
//
// A worker runs on a thread of its own that is never joined, so closing a
// window never waits for a slow model server or a long scan. A worker holds
// only what it was given (the Library through a shared pointer, copies of its
// inputs), never a window: what it has to say goes through `deliver`, which
// hands it to the interface thread through Qt's queued delivery and runs it
// there only while the receiving object still exists.

#include <QPointer>
#include <functional>
#include <utility>

namespace tarnwick::ui {

// Starts `fn` on a new background thread that is never joined. `fn` must not
// throw; it owns everything it uses. Any thread.
void start_worker(std::function<void()> fn);

// How many workers are still running. Any thread.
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
