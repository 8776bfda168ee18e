#include "ui/worker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "shell/log.h"

namespace tarnwick::ui {
namespace {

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

void start_worker(std::function<void()> fn) {
  ++g_live_workers;
  std::thread([fn = std::move(fn)] {
    run_logged(fn);
    --g_live_workers;
  }).detach();
}

int live_workers() { return g_live_workers.load(); }

void post_to_interface(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  const bool queued =
      app != nullptr && QMetaObject::invokeMethod(
                            app, [fn = std::move(fn)] { run_logged(fn); }, Qt::QueuedConnection);
  if (!queued) shell::log("[UI] a result arrived after the interface had gone; dropped");
}

}  // namespace tarnwick::ui
