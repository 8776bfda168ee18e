/*
 * Creates the test binary's single QApplication on the first call and keeps it for the rest of the
 * process, and polls a condition while pumping the event loop.
 */
#include "qt_app.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>

namespace tarnwick::testing {

QApplication& qt_app() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (std::getenv("TWKD_KEEP_BUS") == nullptr) setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // These are static because QApplication keeps the argc and argv it was given.
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace tarnwick::testing
