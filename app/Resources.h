#pragma once

#include <QByteArray>
#include <QIcon>

namespace wf {

// The pictures are compiled into the static library wf_app_ui, whose resource object the linker
// would drop unless something refers to it: call this once, after the QApplication exists and
// before any window is made (main() and the window tests do). Calling it again does no harm.
void InitAppResources();

// The tree's 16 by 16 folder picture, for every node.
QIcon FolderIcon();
// The program's icon, for the windows and the desktop.
QIcon ProgramIcon();
// The bytes of the splash picture (a JPEG), empty if the resource is missing.
QByteArray SplashJpeg();

}  // namespace wf
