/*
 * Sleeps for a positive number of milliseconds and returns at once otherwise.
 */
#include "platform/Pauses.h"

#include <chrono>
#include <thread>

namespace wf {

void SleepPauses::Pause(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace wf
