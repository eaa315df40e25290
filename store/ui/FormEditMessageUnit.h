#pragma once

#include <functional>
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
// message to the Outbox of the box it was last opened for; Send refuses a message without a
// recipient, asks before it sends messages waiting in the Outbox along with this one, saves it
// there and has that box sent, and the window waits, its inputs greyed, until SendEnded tells it
// the send ended. A read-only line below the body names that box and its address, which a sent
// mail goes out from (the typed From is only stored).
class TFormEditMessage : public QMainWindow {
  Q_OBJECT

 public:
  explicit TFormEditMessage(Notifier& notifier);

  void SetBoxFolder(const std::string& folder) { BoxFolder = folder; }
  const std::string& GetBoxFolder() const { return BoxFolder; }
  // "Write a new message": point at a box folder, name that box in the box line and show the
  // window (to the front if shown). The tree's later choices change neither.
  void OpenFor(const std::string& boxFolder, const std::string& boxName = {},
               const std::string& boxEmail = {});
  // Between a Send that saved and its SendEnded.
  bool IsSending() const { return sending_; }
  // Asks whether the messages waiting in the Outbox go out with this one: true to send them all.
  // A question box on this window by default; tests may answer it another way.
  using SendAllQuestion = std::function<bool(const QString& text)>;
  void SetSendAllQuestion(SendAllQuestion ask) { askSendAll_ = std::move(ask); }

  QLineEdit* edFrom;
  QLineEdit* edTo;
  QLineEdit* edSubject;
  QPlainTextEdit* memoMessage;
  QLabel* lblFrom;
  QLabel* lblTo;
  QLabel* lblSubject;
  QLabel* lblBox;  // "From: " with the box's name and address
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
  // out, which the user is told after the send's own report; allSent: every message the send
  // read went out, and when others went with this one the user is told how many.
  void SendEnded(bool keptInOutbox, bool allSent = false);
  void actionExitExecute();
  void actionCutExecute();
  void actionCopyExecute();
  void actionPasteExecute();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayOutInputs();
  void SetSending(bool sending);
  void ShowBoxText();
  bool AskToSendAll(int waiting);

  Notifier& notifier_;
  std::string BoxFolder;
  QString boxText_;
  bool sending_ = false;
  SendAllQuestion askSendAll_;
  int sendingCount_ = 0;  // the messages the running send was to take: the Outbox's at Send
};

}  // namespace wf
