#pragma once

#include <functional>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "transfer/ConnectView.h"

namespace wf {

// The connection window: the progress of one transfer and its Cancel button. A top-level window
// of its own (its own task-bar entry); closing it only hides it. The ConnectView calls may come
// from the transfer thread: each is carried over to the window's thread in the order made.
class TFormConnect final : public QWidget, public ConnectView {
  Q_OBJECT

 public:
  static constexpr const char* kInitialReport = "Connecting to the server...";

  TFormConnect();

  // What Cancel does: ends the running transfer's network wait.
  void SetCancelHandler(std::function<void()> handler) { cancelHandler_ = std::move(handler); }

  void SetReport(const std::string& text) override;
  void SetNumMess(const std::string& text) override;
  void SetProgressRange(int maximum) override;
  void SetProgress(int position) override;
  void ShowWindow() override;
  void HideWindow() override;

  QLabel* labelReport;
  QLabel* labelNumMess;
  QProgressBar* progressBar;
  QPushButton* btnCancel;

 public Q_SLOTS:
  void btnCancelClick();

 private:
  void OnWindowThread(std::function<void()> work);

  std::function<void()> cancelHandler_;
};

}  // namespace wf
