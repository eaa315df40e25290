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
// message to the Outbox of the box it was last opened for; Send saves it there and has that
// box sent, and the window waits, its inputs greyed, until SendEnded tells it the send ended.
class TFormEditMessage : public QMainWindow {
  Q_OBJECT

 public:
  explicit TFormEditMessage(Notifier& notifier);

  void SetBoxFolder(const std::string& folder) { BoxFolder = folder; }
  const std::string& GetBoxFolder() const { return BoxFolder; }
  // "Write a new message": point at a box folder and show the window (to the front if shown).
  void OpenFor(const std::string& boxFolder);
  // Between a Send that saved and its SendEnded.
  bool IsSending() const { return sending_; }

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
  // The message was saved by "Send": the main window sends that box's Outbox and answers with
  // SendEnded.
  void sendRequested(const QString& boxFolder);

 public Q_SLOTS:
  bool actionSaveExecute();
  void actionSendExecute();
  // The send asked for by sendRequested has ended. The message is in the Outbox or gone out
  // either way, so the inputs are emptied and the window hidden; keptInOutbox: it did not go
  // out, which the user is told after the send's own report.
  void SendEnded(bool keptInOutbox);
  void actionExitExecute();
  void actionCutExecute();
  void actionCopyExecute();
  void actionPasteExecute();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayOutInputs();
  void SetSending(bool sending);

  Notifier& notifier_;
  std::string BoxFolder;
  bool sending_ = false;
};

}  // namespace wf
