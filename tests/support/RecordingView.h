/*
 * Turns each call on the connection window into one string, such as "progress:40", and appends it
 * to a log in call order. A mutex guards the log, so a test can read it while a routine runs on
 * another thread.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/ConnectView.h"

namespace wf::test {

// Records what the routines show in the connection window.
class RecordingView final : public ConnectView {
 public:
  void SetReport(const std::string& text) override { Add("report:" + text); }
  void SetNumMess(const std::string& text) override { Add("num:" + text); }
  void SetProgressRange(int maximum) override { Add("range:" + std::to_string(maximum)); }
  void SetProgress(int position) override { Add("progress:" + std::to_string(position)); }
  void ShowWindow() override { Add("show"); }
  void HideWindow() override { Add("hide"); }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> EventsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& event : Events())
      if (event.compare(0, prefix.size(), prefix) == 0) out.push_back(event);
    return out;
  }
  // Not guarded by mutex_: set it before the routine starts.
  std::function<void(const std::string&)> onEvent;  // called on the routine's thread

 private:
  void Add(const std::string& event) {
    {
      // The lock ends before onEvent runs, so the callback can call Events() without deadlock and
      // finds this event already logged.
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    if (onEvent) onEvent(event);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace wf::test
