#pragma once

#include <string>

namespace wf {

// What the connection window offers the transfer routines. The routines call it from the
// transfer worker's thread; the window carries each call over to the user-interface thread.
class ConnectView {
 public:
  virtual ~ConnectView() = default;
  virtual void SetReport(const std::string& text) = 0;   // labelReport
  virtual void SetNumMess(const std::string& text) = 0;  // labelNumMess
  virtual void SetProgressRange(int maximum) = 0;        // 0 .. maximum
  virtual void SetProgress(int position) = 0;
  virtual void ShowWindow() = 0;  // not modal
  virtual void HideWindow() = 0;
  // The box the transfer works for, told at its start (empty: none). A view may leave it out.
  virtual void SetBoxName(const std::string& name, const std::string& email) {
    (void)name;
    (void)email;
  }
};

}  // namespace wf
