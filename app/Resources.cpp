/*
 * Serves the icons and the splash picture from the compiled-in Qt resources, with each getter
 * registering them first so that it works whichever is called first.
 */
#include "app/Resources.h"

#include <QFile>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitResourcesOnce() { Q_INIT_RESOURCE(resources); }

namespace wf {

void InitAppResources() {
  // A static's initializer runs once, even with several threads arriving together.
  static const bool done = (InitResourcesOnce(), true);
  (void)done;
}

QIcon FolderIcon() {
  InitAppResources();
  return QIcon(QStringLiteral(":/icons/folder16.png"));
}

QIcon ProgramIcon() {
  InitAppResources();
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/icons/wrenfield-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

QByteArray SplashJpeg() {
  InitAppResources();
  QFile file(QStringLiteral(":/splash.jpg"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

}  // namespace wf
