#pragma once
// The one QApplication of the ui test binary, made on first use. Tests run on
// the offscreen platform unless the caller chose one (the screenshot test runs
// under a virtual X server), and never start a session bus of their own.

#include <QApplication>
#include <functional>

namespace tarnwick::testing {

QApplication& qt_app();

// Processes events until `done` answers true or `timeout_ms` passes; returns
// the last answer of `done`.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000);

}  // namespace tarnwick::testing
