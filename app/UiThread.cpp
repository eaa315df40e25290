/*
 * Passes work to the application's thread through its event queue and blocks the caller until the
 * work is finished or the calls are closed. One process-wide gate holds the closed flag, the mutex
 * that also guards each call's state, and the condition variable shared by the waiting callers.
 * The caller and the queued lambda own the call's state jointly, since either may be the last to
 * use it.
 */
#include "app/UiThread.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QThread>

namespace wf {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
};

Gate& TheGate() {
  static Gate gate;
  return gate;
}

struct CallState {
  bool done = false;
  bool ran = false;
  bool abandoned = false;  // the caller stopped waiting: work may refer to what is gone
};

}  // namespace

bool RunOnUiThreadAndWait(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  Gate& gate = TheGate();
  if (QThread::currentThread() == app->thread()) {
    {
      // Released before work runs: the mutex is not recursive, and work may call back into these
      // functions.
      std::lock_guard lock(gate.mutex);
      if (gate.closed) return false;
    }
    work();
    return true;
  }
  auto state = std::make_shared<CallState>();
  {
    std::lock_guard lock(gate.mutex);
    if (gate.closed) return false;
  }
  QMetaObject::invokeMethod(
      app,
      [work = std::move(work), state] {
        Gate& g = TheGate();
        bool closed;
        {
          std::lock_guard lock(g.mutex);
          // The abandoned flag keeps a given-up call dropped even if the gate was reopened before
          // its turn came.
          closed = g.closed || state->abandoned;
        }
        // Marks the call done also when work throws, so that its caller never waits forever.
        struct Finish {
          std::shared_ptr<CallState> state;
          bool ran = false;
          ~Finish() {
            Gate& g = TheGate();
            {
              std::lock_guard lock(g.mutex);
              state->done = true;
              state->ran = ran;
            }
            g.changed.notify_all();
          }
        } finish{state};
        if (!closed) {
          work();
          // Reached only when work returns normally, so a throw leaves the caller with false.
          finish.ran = true;
        }
      },
      Qt::QueuedConnection);
  std::unique_lock lock(gate.mutex);
  gate.changed.wait(lock, [&] { return state->done || gate.closed; });
  if (!state->done) state->abandoned = true;
  return state->ran;
}

void CloseUiThreadCalls() {
  Gate& gate = TheGate();
  {
    std::lock_guard lock(gate.mutex);
    gate.closed = true;
  }
  // Wakes all waiters, as each tests its own call's state.
  gate.changed.notify_all();
}

void ReopenUiThreadCalls() {
  std::lock_guard lock(TheGate().mutex);
  TheGate().closed = false;
}

}  // namespace wf
