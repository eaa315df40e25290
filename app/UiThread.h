#pragma once

#include <functional>

namespace wf {

// Runs work on the user-interface thread and returns once it has run. On that thread itself the
// work runs at once. False when the work did not run because the calls were closed.
bool RunOnUiThreadAndWait(std::function<void()> work);

// Releases every caller still waiting and drops work not yet run, so that a worker thread can be
// joined at shutdown without waiting for a user-interface thread that no longer serves it.
void CloseUiThreadCalls();
void ReopenUiThreadCalls();

}  // namespace wf
