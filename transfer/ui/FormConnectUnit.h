#pragma once

#include <functional>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "transfer/ConnectView.h"

namespace wf {

// The connection window: the progress of one transfer, the box it works for and its Cancel
// button. A window of its own, kept above the main window once SetOwnerWindow gave it one;
// closing it only hides it. The ConnectView calls may come from the transfer thread: each is
// carried over to the window's thread in the order made.
class TFormConnect final : public QWidget, public ConnectView {
  Q_OBJECT

 public:
  static constexpr const char* kInitialReport = "Connecting to the server...";

  TFormConnect();

  // Makes the window a child window of owner (nullptr: none), so that it stays above it and
  // never falls behind; it stays a window of its own, where it was, with its own frame. The
  // owner does not delete it: take it back with nullptr before the owner goes.
  void SetOwnerWindow(QWidget* owner);

  // What Cancel does: ends the running transfer's network wait.
  void SetCancelHandler(std::function<void()> handler) { cancelHandler_ = std::move(handler); }

  void SetReport(const std::string& text) override;
  void SetNumMess(const std::string& text) override;
  void SetProgressRange(int maximum) override;
  void SetProgress(int position) override;
  void ShowWindow() override;
  void HideWindow() override;
  void SetBoxName(const std::string& name, const std::string& email) override;

  QLabel* labelReport;
  QLabel* labelNumMess;
  QLabel* labelBox;  // "Box: " with the box's name and address; empty without a box
  QProgressBar* progressBar;
  QPushButton* btnCancel;

 public Q_SLOTS:
  void btnCancelClick();

 protected:
  bool event(QEvent* event) override;

 private:
  void OnWindowThread(std::function<void()> work);

  std::function<void()> cancelHandler_;
};

}  // namespace wf
