#pragma once

#include "platform/Pauses.h"

namespace wf {

// The client's fixed waits. On the user-interface thread the window keeps being painted and
// served while the wait runs; on any other thread the wait blocks that thread.
class UiPauses final : public Pauses {
 public:
  void Pause(int milliseconds) override;
};

}  // namespace wf
