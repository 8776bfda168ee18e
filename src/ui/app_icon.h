#pragma once
// The application's identity on the desktop: its icon, drawn from
// packaging/com.tarnwick.documents.svg at build time and carried inside the
// program, and the name of its desktop entry, by which the desktop ties the
// window to its launcher. Call on the interface thread, after the QApplication
// exists.

#include <QIcon>

namespace tarnwick::ui {

// The desktop entry's name without ".desktop"; also the icon's name in the
// icon theme and the software centre's id.
inline constexpr const char* kDesktopEntryId = "com.tarnwick.documents";

// The icon at every size the program carries (16 to 256 pixels). Never fails:
// the sizes are built into the program.
QIcon app_icon();

// Gives the application its icon and desktop entry, so that every window,
// message box and the desktop's task list show the same icon.
void set_application_identity();

}  // namespace tarnwick::ui
