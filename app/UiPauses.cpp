/*
 * Waits by a nested event loop on the application's thread and by a plain sleep elsewhere.
 */
#include "app/UiPauses.h"

#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace wf {

void UiPauses::Pause(int milliseconds) {
  if (milliseconds <= 0) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  // Handlers served here may run to completion, or pause themselves, before this call returns.
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace wf
