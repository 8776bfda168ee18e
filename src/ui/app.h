#pragma once
// The desktop window's start-up and its main window.

#include <QMainWindow>

namespace tarnwick::ui {

// The main window. Owned by `main`; lives on the interface thread.
class DocumentsApp : public QMainWindow {
  Q_OBJECT

 public:
  explicit DocumentsApp(QWidget* parent = nullptr);
};

// Takes the single-instance lock, logs the start, shows the main window and
// runs the event loop until it closes. Returns at once when another instance
// holds the lock.
void main();

}  // namespace tarnwick::ui
