/*
 * Builds the box dialog at a fixed size, placing each widget by hand from the top down, and
 * carries values between the widgets and a SettingsRecord as UTF-8. The constructor fills in
 * sample values, SetRecord overwrites them, and KeepNameAndPath can then lock two of them. The
 * values are not checked here: OK merely accepts, and the caller reads Record afterwards and
 * judges it. Folder browsing goes through a replaceable function that is looked up at each click.
 */
#include "boxes/ui/Properties.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QShowEvent>

#include "platform/FileLayer.h"

namespace wf {
namespace {

constexpr int kLeft = 15;
constexpr int kWideEdit = 281;
constexpr int kPathEdit = 257;
constexpr int kEditHeight = 21;
constexpr int kLabelHeight = 16;
// From one label to the next: the label, its box and a gap.
constexpr int kRowStep = 46;
constexpr int kHintHeight = 60;
constexpr qreal kSmallestHintPoints = 7;  // still easy to read
constexpr int kButtonTop = 400;

// Kept true to the transfer: a port after the host, 995 and 465 implicit TLS, STARTTLS on the
// others, and the box's one password sent to both servers.
constexpr const char* kServerHint =
    "A server is host or host:port. Ports 995 (POP3) and 465 (SMTP) use TLS from the first "
    "byte, other ports STARTTLS. One password serves both servers.";

std::string Bytes(const QLineEdit* edit) { return edit->text().toUtf8().toStdString(); }

QString Text(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

// The hints ask for a title bar without a close button, so the user leaves by OK, Cancel or Esc.
TFormProperties::TFormProperties(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setWindowTitle("Properties of the box");
  setFixedSize(311, 442);

  int top = 12;
  // Creates one label and edit pair, stores both through the references, and moves top down for
  // the next. Five calls starting at 12 put the labels at 12, 58, 104, 150 and 196, with each edit
  // 18 lower.
  auto addEdit = [this, &top](QLabel*& label, QLineEdit*& edit, const char* caption,
                              const QString& text) {
    label = new QLabel(caption, this);
    label->setGeometry(kLeft, top, kWideEdit, kLabelHeight);
    edit = new QLineEdit(text, this);
    edit->setGeometry(kLeft, top + 18, kWideEdit, kEditHeight);
    label->setBuddy(edit);
    top += kRowStep;
  };
  addEdit(lblName, edName, "Name of mail box:", "Box1");
  addEdit(lblEmail, edEmail, "E-mail address:", "user@example.com");
  addEdit(lblPassw, edPassw, "Password:", QString());
  edPassw->setEchoMode(QLineEdit::Password);
  addEdit(lblPOP, edPOP, "POP-server:", "pop.example.com");
  addEdit(lblSMTP, edSMTP, "SMTP-server:", "smtp.example.com");

  // Measured from the last edit, not from the next row: 214 + 21 + 3 = 238, where the row step
  // would have left 242.
  top = edSMTP->y() + kEditHeight + 3;
  lblServerHint = new QLabel(kServerHint, this);
  lblServerHint->setWordWrap(true);
  lblServerHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblServerHint->setGeometry(kLeft, top, kWideEdit, kHintHeight);
  // Smaller than the fields, and smaller still where the desktop's font would not fit the window.
  QFont hintFont = lblServerHint->font();
  // A 10 point font is tried at 9, 8.5, 8, 7.5 and 7 until the wrapped text fits; if none does,
  // the last size tried stays. A font sized in pixels reports -1 points, so the loop does not run
  // and the font is kept.
  for (qreal size = hintFont.pointSizeF() * 0.9; size >= kSmallestHintPoints; size -= 0.5) {
    hintFont.setPointSizeF(size);
    lblServerHint->setFont(hintFont);
    if (lblServerHint->heightForWidth(kWideEdit) <= kHintHeight) break;
  }
  top += kHintHeight + 4;

  cbDelMess = new QCheckBox("Delete messages from the server", this);
  cbDelMess->setGeometry(kLeft, top, kWideEdit, 20);
  top += 30;

  lblPath = new QLabel("Path to the mail box folder:", this);
  lblPath->setGeometry(kLeft, top, kWideEdit, kLabelHeight);
  edPath = new QLineEdit(InitialPath(), this);
  edPath->setGeometry(kLeft, top + 18, kPathEdit, kEditHeight);
  lblPath->setBuddy(edPath);
  btnPath = new QPushButton("...", this);
  btnPath->setGeometry(kLeft + kPathEdit + 2, top + 16, 25, 25);

  btnOk = new QPushButton("OK", this);
  btnOk->setGeometry(136, kButtonTop, 75, 25);
  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setGeometry(221, kButtonTop, 75, 25);
  // No default button: Enter in a box must not close the dialog. Esc still rejects it.
  for (QPushButton* button : {btnPath, btnOk, btnCancel}) {
    // Buttons inside a QDialog start out auto-default, so clearing the default flag alone would
    // still let Enter press one.
    button->setAutoDefault(false);
    button->setDefault(false);
  }

  QWidget* order[] = {edName,    edEmail, edPassw, edPOP, edSMTP,
                      cbDelMess, edPath,  btnPath, btnOk, btnCancel};
  // Links neighbours in pairs, so the array order is the Tab order; a new input has to be added
  // there too.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  browseFolder = [](QWidget* owner) {
    return QFileDialog::getExistingDirectory(owner, "Create new mailbox", QString());
  };
  connect(btnPath, &QPushButton::clicked, this, &TFormProperties::btnPathClick);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString TFormProperties::InitialPath() {
  QString home = QDir::homePath();
  // A home of "/" already ends in the separator and must not get a second one.
  if (!home.endsWith(QChar(kPathSeparator))) home += QChar(kPathSeparator);
  return home + "Wrenfield" + QChar(kPathSeparator);
}

SettingsRecord TFormProperties::Record() const {
  // Listed in SettingsField order, because SetRecord and the callers pick the values by those
  // indexes.
  return {Bytes(edName), Bytes(edEmail), Bytes(edPassw),
          Bytes(edPOP),  Bytes(edSMTP),  cbDelMess->isChecked() ? "y" : "n",
          Bytes(edPath)};
}

// Bytes that are not UTF-8 turn into replacement characters here, so Record then gives different
// bytes; a caller that needs the originals has to put them back itself. A flag other than "y"
// unchecks the box.
void TFormProperties::SetRecord(const SettingsRecord& record) {
  edName->setText(Text(record[SettingsField::Name]));
  edEmail->setText(Text(record[SettingsField::Email]));
  edPassw->setText(Text(record[SettingsField::Password]));
  edPOP->setText(Text(record[SettingsField::PopServer]));
  edSMTP->setText(Text(record[SettingsField::SmtpServer]));
  cbDelMess->setChecked(record[SettingsField::DeleteFlag] == "y");
  edPath->setText(Text(record[SettingsField::Path]));
}

void TFormProperties::KeepNameAndPath() {
  const std::pair<QLineEdit*, const char*> fixed[] = {
      {edName, "The name cannot be changed: it is the name of the box folder on disk."},
      {edPath, "The path cannot be changed: the box folder stays where it is on disk."},
  };
  for (const auto& [edit, tip] : fixed) {
    edit->setReadOnly(true);
    // Its text can still be selected and copied, but Tab passes it by.
    edit->setFocusPolicy(Qt::ClickFocus);
    // The window's own colour under the text, as a box that takes no typing has.
    QPalette palette = edit->palette();
    // palette() is read as a copy, so the change shows only after it is set back on the edit.
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    edit->setPalette(palette);
    edit->setToolTip(tip);
  }
  lblName->setToolTip(edName->toolTip());
  lblPath->setToolTip(edPath->toolTip());
  // Read-only stops typing but not setText, so a live button could still replace the path through
  // btnPathClick.
  btnPath->setEnabled(false);
  btnPath->setToolTip(edPath->toolTip());
}

// The focus is chosen on showing, not in the constructor, because KeepNameAndPath can be called
// only after construction and decides which edit is first.
void TFormProperties::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The first box that takes typing.
  (edName->isReadOnly() ? edEmail : edName)->setFocus(Qt::OtherFocusReason);
}

void TFormProperties::btnPathClick() {
  const QString folder = browseFolder(this);
  // An empty result means nothing was picked, and the path already there stays.
  if (!folder.isEmpty()) edPath->setText(folder);
}

}  // namespace wf
