#include "ui/app.h"

#include <QApplication>
#include <QLabel>

#include "shell/brand.h"
#include "shell/log.h"
#include "shell/single_instance.h"

namespace tarnwick::ui {

DocumentsApp::DocumentsApp(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QString::fromStdString(shell::APP_NAME()));
  auto* label = new QLabel(QString::fromStdString(shell::TAGLINE()), this);
  label->setAlignment(Qt::AlignCenter);
  setCentralWidget(label);
  resize(880, 640);
}

void main() {
  if (!shell::single_instance::acquire()) {
    shell::log("[App] another instance holds the lock; exiting");
    return;
  }
  shell::log("[App] " + shell::APP_NAME() + " " + shell::VERSION + " starting");
  static int argc = 1;
  static char name[] = "tarnwick-documents";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  DocumentsApp window;
  window.show();
  app.exec();
}

}  // namespace tarnwick::ui
