/*
 * Turns a list of attachments into a row of menu buttons and carries out their two commands. Show
 * rebuilds files_, openable_ and buttons_ together, so one index means the same attachment in all
 * three, and each menu action passes that index to Open or SaveAs. Both check the index, get the
 * path from PathOf and report a failed file operation through notifier_.
 */
#include "store/ui/AttachmentBar.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include "platform/FileLayer.h"

namespace wf {

AttachmentBar::AttachmentBar(Notifier& notifier, QWidget* parent)
    : QWidget(parent),
      notifier_(notifier),
      opener_([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      saveDialog_([](QWidget* owner, const QString& proposed) {
        return QFileDialog::getSaveFileName(owner, "Save as", QDir::home().filePath(proposed));
      }),
      layout_(new QHBoxLayout(this)),
      label_(new QLabel("Attachments:")) {
  setObjectName("attachmentBar");
  layout_->setContentsMargins(4, 2, 4, 2);
  layout_->addWidget(label_);
  // The stretch stays the last item, keeping label and buttons to the left; Show inserts in front
  // of it.
  layout_->addStretch(1);
  hide();
}

// Each limit is tested on the exact byte count, before rounding: 1536 gives "1.5 KB", while
// 1048575 is still below the MB limit and gives "1024.0 KB".
QString AttachmentBar::SizeText(unsigned long long size) {
  if (size < 1024) return QString::number(size) + (size == 1 ? " byte" : " bytes");
  if (size < 1024ULL * 1024)
    return QString::number(static_cast<double>(size) / 1024, 'f', 1) + " KB";
  if (size < 1024ULL * 1024 * 1024)
    return QString::number(static_cast<double>(size) / (1024 * 1024), 'f', 1) + " MB";
  return QString::number(static_cast<double>(size) / (1024.0 * 1024 * 1024), 'f', 1) + " GB";
}

void AttachmentBar::Show(const std::string& folder, const std::vector<AttachmentFile>& files) {
  // Deleting a button also deletes its menu and actions, which it owns, and takes it out of the
  // layout.
  for (QToolButton* button : buttons_) delete button;
  buttons_.clear();
  openable_.clear();
  // Folder and files are set before the loop, since Count and PathOf read them.
  folder_ = folder;
  files_ = files;
  for (int i = 0; i < Count(); ++i) {
    const AttachmentFile& file = files_[static_cast<size_t>(i)];
    const bool openable = !MightRunCode(PathOf(i), file.sentName);
    openable_.push_back(openable);
    auto* button = new QToolButton;
    // An ampersand in a name is shown, not taken for a shortcut's mark.
    QString name = QString::fromStdString(file.sentName);
    name.replace('&', "&&");
    button->setText(name + " (" + SizeText(file.size) + ")");
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setAutoRaise(true);
    auto* menu = new QMenu(button);
    QAction* open = menu->addAction("Open");
    open->setEnabled(openable);
    if (!openable) open->setToolTip("This file could run a program: it can only be saved");
    // A QMenu shows no tool tips of its actions by default, so the reason for a disabled Open
    // would stay unseen.
    menu->setToolTipsVisible(true);
    QAction* save = menu->addAction("Save as...");
    connect(open, &QAction::triggered, this, [this, i] { Open(i); });
    connect(save, &QAction::triggered, this, [this, i] { SaveAs(i); });
    button->setMenu(menu);
    // With label and stretch alone the count is 2, so the first button goes in at 1 and the next
    // at 2, keeping the files' order.
    layout_->insertWidget(layout_->count() - 1, button);
    buttons_.push_back(button);
  }
  setVisible(!files_.empty());
}

// Joins without adding a separator and without checking the index; callers make sure it is in
// range.
std::string AttachmentBar::PathOf(int index) const {
  return folder_ + files_[static_cast<size_t>(index)].savedName;
}

bool AttachmentBar::Open(int index) {
  if (index < 0 || index >= Count()) return false;
  const std::string path = PathOf(index);
  if (!FileExists(path)) {
    ShowError(notifier_, "The attachment file is missing  ");
    return false;
  }
  // Asked again: the file may have changed since the line was shown.
  if (MightRunCode(path, files_[static_cast<size_t>(index)].sentName)) {
    ShowWarning(
        notifier_,
        "This file could run a program, so it is not opened. Use \"Save as...\" to keep it.");
    return false;
  }
  if (!opener_(QUrl::fromLocalFile(QFile::decodeName(path.c_str())))) {
    ShowError(notifier_, "No program could open the attachment  ");
    return false;
  }
  return true;
}

bool AttachmentBar::SaveAs(int index) {
  if (index < 0 || index >= Count()) return false;
  const QString chosen =
      saveDialog_(this, QString::fromStdString(files_[static_cast<size_t>(index)].sentName));
  // Cancelling is no error, so nothing is shown.
  if (chosen.isEmpty()) return false;
  const std::string target = QFile::encodeName(chosen).toStdString();
  File source = File::Open(PathOf(index), OpenMode::Read);
  long long size = 0;
  if (!source.IsOpen() || !source.Size(size)) {
    source.Close();
    ShowError(notifier_, "The attachment file is missing  ");
    return false;
  }
  // The bytes go file to file; the copy appears whole under its name or not at all.
  const ReplaceResult result = ReplaceFileAtomically(target, {WritePiece(source, 0, size)});
  // Closed only after the replace, which reads the bytes from it.
  source.Close();
  if (result != ReplaceResult::Ok) {
    ShowError(notifier_, "Unable to save the attachment  ");
    return false;
  }
  return true;
}

}  // namespace wf
