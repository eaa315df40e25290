#pragma once

#include <string>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QString>
#include <QToolBar>

#include "platform/Notifier.h"

namespace wf {

// The message editor: one per run, not modal, a top-level window of its own. Save appends the
// message to the Outbox of the box it was last opened for.
class TFormEditMessage : public QMainWindow {
  Q_OBJECT

 public:
  explicit TFormEditMessage(Notifier& notifier);

  void SetBoxFolder(const std::string& folder) { BoxFolder = folder; }
  const std::string& GetBoxFolder() const { return BoxFolder; }
  // "Write a new message": point at a box folder and show the window (to the front if shown).
  void OpenFor(const std::string& boxFolder);

  QLineEdit* edFrom;
  QLineEdit* edTo;
  QLineEdit* edSubject;
  QPlainTextEdit* memoMessage;
  QLabel* lblFrom;
  QLabel* lblTo;
  QLabel* lblSubject;
  QToolBar* toolBar;
  QAction* actionSend;
  QAction* actionSave;
  QAction* actionCut;
  QAction* actionCopy;
  QAction* actionPaste;
  QAction* actionExit;

 Q_SIGNALS:
  // The message was saved by "Send": the main window sends that box's Outbox.
  void sendRequested(const QString& boxFolder);

 public Q_SLOTS:
  bool actionSaveExecute();
  void actionSendExecute();
  void actionExitExecute();
  void actionCutExecute();
  void actionCopyExecute();
  void actionPasteExecute();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayOutInputs();

  Notifier& notifier_;
  std::string BoxFolder;
};

}  // namespace wf
