#include "store/ui/FormEditMessageUnit.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include "store/Compose.h"

namespace wf {
namespace {

constexpr int kLeft = 8;
constexpr int kInputLeft = 64;
constexpr int kToolBarHeight = 33;
constexpr int kRowTops[] = {32, 56, 80};
constexpr int kBodyTop = 104;
// Distances kept to the right and bottom edges as the window stretches (544 x 375 at start).
constexpr int kInputRightGap = 544 - 64 - 465;
constexpr int kBodyRightGap = 544 - 8 - 521;
constexpr int kBodyBottomGap = 375 - 104 - 214;
// The box line stands in that gap below the body.
constexpr int kBoxLineGap = 4;
constexpr int kBoxLineHeight = 21;

QLabel* MakeLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFrameStyle(QFrame::Panel | QFrame::Plain);
  label->setLineWidth(1);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

// The desktop's icon of that name, or a picture of our own where the desktop has none.
QIcon ThemeIcon(const char* name, const QIcon& fallback) {
  return QIcon::fromTheme(name, fallback);
}

QIcon StyleIcon(QStyle::StandardPixmap picture) {
  return QApplication::style()->standardIcon(picture);
}

// Our own small drawings for the clipboard commands, which the style has no pictures for.
template <class Draw>
QIcon DrawnIcon(Draw draw) {
  QPixmap pixmap(24, 24);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(40, 40, 40), 1.5));
  draw(painter);
  return QIcon(pixmap);
}

QIcon CutIcon() {
  return DrawnIcon([](QPainter& p) {
    p.drawLine(QPointF(8, 2), QPointF(15.5, 15));
    p.drawLine(QPointF(16, 2), QPointF(8.5, 15));
    p.drawEllipse(QPointF(7, 18), 3.5, 3.5);
    p.drawEllipse(QPointF(17, 18), 3.5, 3.5);
  });
}

QIcon CopyIcon() {
  return DrawnIcon([](QPainter& p) {
    p.setBrush(Qt::white);
    p.drawRect(QRectF(3.5, 2.5, 11, 14));
    p.drawRect(QRectF(9.5, 7.5, 11, 14));
  });
}

QIcon PasteIcon() {
  return DrawnIcon([](QPainter& p) {
    p.setBrush(QColor(176, 128, 72));
    p.drawRoundedRect(QRectF(4.5, 4.5, 15, 17), 2, 2);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(7.5, 8.5, 9, 10));
    p.setBrush(QColor(150, 150, 150));
    p.drawRect(QRectF(8.5, 2.5, 7, 4));
  });
}

// caption marks its mnemonic with '&'; hints and tool buttons show it without.
QAction* MakeAction(const QString& caption, const QIcon& icon, QObject* parent) {
  auto* action = new QAction(icon, caption, parent);
  action->setToolTip(action->iconText());
  action->setStatusTip(action->iconText());
  return action;
}

bool IsCtrlTab(const QKeyEvent& key) {
  return key.key() == Qt::Key_Tab && key.modifiers() == Qt::ControlModifier;
}

}  // namespace

TFormEditMessage::TFormEditMessage(Notifier& notifier) : QMainWindow(nullptr), notifier_(notifier) {
  setWindowTitle("Edit message");
  resize(544, 375);

  actionSend =
      MakeAction("S&end", ThemeIcon("mail-send", StyleIcon(QStyle::SP_ArrowForward)), this);
  // Ctrl+Return from any input; Ctrl+Enter is the same key on the number pad.
  actionSend->setShortcuts(
      {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
  actionSave =
      MakeAction("&Save", ThemeIcon("document-save", StyleIcon(QStyle::SP_DialogSaveButton)), this);
  actionSave->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  actionCut = MakeAction("Cu&t", ThemeIcon("edit-cut", CutIcon()), this);
  actionCopy = MakeAction("&Copy", ThemeIcon("edit-copy", CopyIcon()), this);
  actionPaste = MakeAction("&Paste", ThemeIcon("edit-paste", PasteIcon()), this);
  actionExit = MakeAction(
      "E&xit", ThemeIcon("application-exit", StyleIcon(QStyle::SP_DialogCloseButton)), this);
  connect(actionSend, &QAction::triggered, this, &TFormEditMessage::actionSendExecute);
  connect(actionSave, &QAction::triggered, this, &TFormEditMessage::actionSaveExecute);
  connect(actionCut, &QAction::triggered, this, &TFormEditMessage::actionCutExecute);
  connect(actionCopy, &QAction::triggered, this, &TFormEditMessage::actionCopyExecute);
  connect(actionPaste, &QAction::triggered, this, &TFormEditMessage::actionPasteExecute);
  connect(actionExit, &QAction::triggered, this, &TFormEditMessage::actionExitExecute);

  QMenu* fileMenu = menuBar()->addMenu("&File");
  fileMenu->addAction(actionSend);
  fileMenu->addAction(actionSave);
  fileMenu->addSeparator();
  fileMenu->addAction(actionExit);
  QMenu* editMenu = menuBar()->addMenu("&Edit");
  editMenu->addAction(actionCut);
  editMenu->addAction(actionCopy);
  editMenu->addAction(actionPaste);

  toolBar = addToolBar("Tools");
  toolBar->setMovable(false);
  toolBar->setFixedHeight(kToolBarHeight);
  toolBar->setIconSize(QSize(24, 24));
  toolBar->addSeparator();
  toolBar->addAction(actionSend);
  toolBar->addAction(actionSave);
  toolBar->addSeparator();
  toolBar->addAction(actionCut);
  toolBar->addAction(actionCopy);
  toolBar->addAction(actionPaste);
  toolBar->addSeparator();
  toolBar->addAction(actionExit);
  for (QAction* action : toolBar->actions()) {
    if (QWidget* button = toolBar->widgetForAction(action); button && !action->isSeparator()) {
      button->setFixedWidth(32);
    }
  }

  auto* client = new QWidget(this);
  setCentralWidget(client);
  lblFrom = MakeLabel("From:", client);
  lblTo = MakeLabel("To:", client);
  lblSubject = MakeLabel("Subject:", client);
  edFrom = new QLineEdit(client);
  edTo = new QLineEdit(client);
  edSubject = new QLineEdit(client);
  for (QLineEdit* input : {edFrom, edTo, edSubject}) {
    QPalette colours = input->palette();
    colours.setColor(QPalette::Base, colours.color(QPalette::Button));
    input->setPalette(colours);
  }
  lblBox = new QLabel(client);
  lblBox->setObjectName("lblBox");
  // Names and addresses are shown as typed, never read as markup.
  lblBox->setTextFormat(Qt::PlainText);
  lblBox->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Kept out of the inputs' tab order.
  lblBox->setFocusPolicy(Qt::NoFocus);
  memoMessage = new QPlainTextEdit(client);
  // Tab goes on to From as in the other inputs; Ctrl+Tab types a tab (the event filter).
  memoMessage->setTabChangesFocus(true);
  memoMessage->installEventFilter(this);
  lblFrom->setObjectName("lblFrom");
  lblTo->setObjectName("lblTo");
  lblSubject->setObjectName("lblSubject");
  edFrom->setObjectName("edFrom");
  edTo->setObjectName("edTo");
  edSubject->setObjectName("edSubject");
  memoMessage->setObjectName("memoMessage");

  setTabOrder(memoMessage, edFrom);
  setTabOrder(edFrom, edTo);
  setTabOrder(edTo, edSubject);
  memoMessage->setFocus();

  client->installEventFilter(this);
  LayOutInputs();

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect desk = screen->availableGeometry();
    move(desk.center() - QPoint(width() / 2, height() / 2));
  }
}

void TFormEditMessage::OpenFor(const std::string& boxFolder, const std::string& boxName,
                               const std::string& boxEmail) {
  SetBoxFolder(boxFolder);
  boxText_ = QString::fromUtf8("From: " + boxName + " <" + boxEmail + ">");
  lblBox->setToolTip(boxText_);
  ShowBoxText();
  show();
  raise();
  activateWindow();
}

bool TFormEditMessage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == centralWidget() && event->type() == QEvent::Resize) LayOutInputs();
  if (watched == memoMessage && event->type() == QEvent::KeyPress &&
      IsCtrlTab(*static_cast<QKeyEvent*>(event))) {
    memoMessage->insertPlainText("\t");
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

// The rows stand where they would below a 33-pixel tool bar in a client area of the window's
// own size; inputs and body stretch with it.
void TFormEditMessage::LayOutInputs() {
  const int offset = kToolBarHeight;
  const int clientWidth = width();
  const int clientHeight = centralWidget()->height() + offset;
  QLabel* labels[] = {lblFrom, lblTo, lblSubject};
  QLineEdit* inputs[] = {edFrom, edTo, edSubject};
  for (int i = 0; i < 3; ++i) {
    const int top = std::max(0, kRowTops[i] - offset);
    labels[i]->setGeometry(kLeft, top, 57, 25);
    inputs[i]->setGeometry(kInputLeft, top, std::max(1, clientWidth - kInputLeft - kInputRightGap),
                           21);
  }
  memoMessage->setGeometry(kLeft, kBodyTop - offset,
                           std::max(1, clientWidth - kLeft - kBodyRightGap),
                           std::max(1, clientHeight - kBodyTop - kBodyBottomGap));
  lblBox->setGeometry(kLeft, memoMessage->geometry().bottom() + 1 + kBoxLineGap,
                      memoMessage->width(), kBoxLineHeight);
  ShowBoxText();
}

// A name too long for the line ends in an ellipsis; the whole text is its tool tip.
void TFormEditMessage::ShowBoxText() {
  lblBox->setText(lblBox->fontMetrics().elidedText(boxText_, Qt::ElideRight, lblBox->width()));
}

bool TFormEditMessage::actionSaveExecute() {
  return SaveMessage(BoxFolder, edFrom->text().toStdString(), edTo->text().toStdString(),
                     edSubject->text().toStdString(),
                     BodyWithCrLf(memoMessage->toPlainText().toStdString()), notifier_);
}

// Asked with nothing held: the Outbox was counted and let go, and is saved into only after.
bool TFormEditMessage::AskToSendAll(int waiting) {
  const QString text =
      waiting == 1
          ? QString("1 more message is waiting in the Outbox and will be sent with this one.")
          : QString("%1 more messages are waiting in the Outbox and will be sent with this one.")
                .arg(waiting);
  if (askSendAll_) return askSendAll_(text);
  QMessageBox box(QMessageBox::Question, "Send", text, QMessageBox::NoButton, this);
  QPushButton* all = box.addButton("Send all", QMessageBox::AcceptRole);
  box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(all);
  box.exec();
  return box.clickedButton() == all;
}

void TFormEditMessage::actionSendExecute() {
  if (sending_) return;
  // Refused before anything is stored: a mail without a recipient would stop every later send.
  if (!NamesRecipient(edTo->text().toStdString())) {
    ShowWarning(notifier_, "The message has no recipient: type one into To: before sending.");
    edTo->setFocus();
    return;
  }
  // Every message of the Outbox goes out with this one: the user says so first.
  const int waiting = CountOutboxMessages(BoxFolder, kOutboxWaitMilliseconds);
  if (waiting > 0 && !AskToSendAll(waiting)) return;
  if (!actionSaveExecute()) return;
  sendingCount_ = waiting + 1;
  // Nothing typed from now on may be lost to the emptying at the end, nor saved twice.
  SetSending(true);
  Q_EMIT sendRequested(QString::fromStdString(BoxFolder));
}

void TFormEditMessage::SendEnded(bool keptInOutbox, bool allSent) {
  if (!sending_) return;
  SetSending(false);
  for (QLineEdit* line : {edFrom, edTo, edSubject}) line->clear();
  memoMessage->clear();
  memoMessage->setFocus();
  hide();
  if (keptInOutbox) {
    ShowWarning(notifier_,
                "The message was not sent. It is kept in the Outbox, ready for "
                "\"Send message\".");
  } else if (allSent && sendingCount_ > 1) {
    // Every message the send read went out: those counted at Send, this one among them.
    notifier_.MessageBox("Information",
                         std::to_string(sendingCount_) + " messages were sent from the Outbox.",
                         NoticeIcon::Information);
  }
  sendingCount_ = 0;
}

void TFormEditMessage::SetSending(bool sending) {
  sending_ = sending;
  centralWidget()->setEnabled(!sending);
  for (QAction* action : {actionSend, actionSave, actionCut, actionPaste}) {
    action->setEnabled(!sending);
  }
}

void TFormEditMessage::actionExitExecute() { close(); }

// The clipboard commands work on whichever of the inputs has the focus.
void TFormEditMessage::actionCutExecute() {
  QWidget* focus = focusWidget();
  if (focus == memoMessage) memoMessage->cut();
  for (QLineEdit* line : {edFrom, edTo, edSubject}) {
    if (focus == line) line->cut();
  }
}

void TFormEditMessage::actionCopyExecute() {
  QWidget* focus = focusWidget();
  if (focus == memoMessage) memoMessage->copy();
  for (QLineEdit* line : {edFrom, edTo, edSubject}) {
    if (focus == line) line->copy();
  }
}

void TFormEditMessage::actionPasteExecute() {
  QWidget* focus = focusWidget();
  if (focus == memoMessage) memoMessage->paste();
  for (QLineEdit* line : {edFrom, edTo, edSubject}) {
    if (focus == line) line->paste();
  }
}

}  // namespace wf
