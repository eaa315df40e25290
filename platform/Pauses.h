#pragma once

namespace wf {

// The fixed waits of the client. The client keeps their lengths; tests take them as zero.
class Pauses {
 public:
  virtual ~Pauses() = default;
  virtual void Pause(int milliseconds) = 0;
};

// Blocks the calling thread.
class SleepPauses final : public Pauses {
 public:
  void Pause(int milliseconds) override;
};

class NoPauses final : public Pauses {
 public:
  void Pause(int) override {}
};

}  // namespace wf
