/*
 * Loads the application icon from images built into the program at each listed size, then sets it
 * on the running application together with the desktop entry name.
 */
#include "ui/app_icon.h"

#include <QApplication>
#include <QString>

namespace tarnwick::ui {

namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

}  // namespace

QIcon app_icon() {
  QIcon icon;
  for (int size : kSizes) {
    // For size 32 the path is ":/icons/32x32/" followed by the entry id and ".png".
    icon.addFile(QStringLiteral(":/icons/%1x%1/%2.png").arg(size).arg(kDesktopEntryId),
                 QSize(size, size));
  }
  return icon;
}

void set_application_identity() {
  QApplication::setWindowIcon(app_icon());
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntryId));
}

}  // namespace tarnwick::ui
