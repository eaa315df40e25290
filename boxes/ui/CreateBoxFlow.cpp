#include "boxes/ui/CreateBoxFlow.h"

#include <optional>
#include <vector>

#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include "platform/FileLayer.h"

#include "boxes/CreateBox.h"
#include "boxes/FolderTree.h"

namespace wf {
namespace {

QString Text(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

enum class Offer { NotTaken, Opened, Failed };

// After the "already exists" refusal: a folder that holds a whole box no box uses now (one kept
// by "Delete the box", say) may be what the user meant to bring back.
Offer OfferToOpen(TBoxesManager& boxes, Notifier& notifier, QWidget* parent,
                  const SettingsRecord& record, bool deleteFromServer, const YesNoRunner& ask) {
  const std::string boxFolder = TMailBox(record, deleteFromServer).GetBoxFolder();
  if (!MissingBoxFolders(boxFolder).empty() || boxes.BoxIndexOfFolder(boxFolder) >= 0)
    return Offer::NotTaken;
  const std::string question =
      "The folder " + boxFolder + " holds the five folders of a box.\nOpen it as the box " +
      record[SettingsField::Name] + " with the values you typed? Its mail stays as it is.";
  if (!ask(parent, "Open a box folder", question)) return Offer::NotTaken;
  return boxes.AddBoxFromFolder(record, deleteFromServer, notifier) ? Offer::Opened : Offer::Failed;
}

}  // namespace

int ExecDialog(TFormProperties& dialog) { return dialog.exec(); }

bool AskYesNo(QWidget* parent, const std::string& caption, const std::string& text) {
  return QMessageBox::question(parent, Text(caption), Text(text),
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

QString BrowseBoxFolder(QWidget* parent) {
  return QFileDialog::getExistingDirectory(parent, "Open a box folder",
                                           TFormProperties::InitialPath());
}

bool miCreateBoxClick(TBoxesManager& boxes, Notifier& notifier, const std::string& workingFolder,
                      QWidget* parent,
                      const std::function<void(const std::string& name)>& addBoxToTree,
                      const std::function<int(TFormProperties&)>& exec, const YesNoRunner& ask) {
  std::optional<SettingsRecord> refused;
  for (;;) {
    // A fresh dialog each pass, holding what was typed into the one that was refused.
    TFormProperties dialog(parent);
    if (refused) {
      dialog.SetRecord(*refused);
    } else {
      dialog.edName->setText(QString("Box%1").arg(boxes.GetBoxCount() + 1));
    }
    if (exec(dialog) != QDialog::Accepted) return false;

    const SettingsRecord record = dialog.Record();
    const std::string problem = InputProblem(record);
    if (!problem.empty()) {
      notifier.ShowMessage(problem);
      refused = record;
      continue;
    }

    // The settings file is named relative to the current folder; without the working folder the
    // record would go to a file that start-up never reads.
    if (!SetCurrentDir(workingFolder)) {
      ShowError(notifier, "Internal error  ");
      return false;
    }
    const bool deleteFromServer = dialog.cbDelMess->isChecked();
    bool folderExists = false;
    if (!boxes.AddBoxFromDialog(record, deleteFromServer, notifier, &folderExists)) {
      if (!folderExists) return false;
      const Offer offer = OfferToOpen(boxes, notifier, parent, record, deleteFromServer, ask);
      if (offer == Offer::Failed) return false;
      if (offer == Offer::NotTaken) {
        // Another name or path is all the user needs to change: nothing typed is lost.
        refused = record;
        continue;
      }
    }
    addBoxToTree(record[SettingsField::Name]);
    return true;
  }
}

bool miOpenBoxFolderClick(TBoxesManager& boxes, Notifier& notifier,
                          const std::string& workingFolder, QWidget* parent,
                          const std::function<void(const std::string& name)>& addBoxToTree,
                          const FolderBrowser& browse,
                          const std::function<int(TFormProperties&)>& exec) {
  const QString picked = browse(parent);
  if (picked.isEmpty()) return false;
  // The folder's name as the file system holds it, which need not be UTF-8.
  const QByteArray encoded = QFile::encodeName(picked);
  std::string path, name;
  SplitBoxFolder(std::string(encoded.constData(), static_cast<size_t>(encoded.size())), path, name);
  const std::string boxFolder = path + name;
  // A box's relative path leads from the working folder.
  if (!SetCurrentDir(workingFolder)) {
    ShowError(notifier, "Internal error  ");
    return false;
  }
  std::vector<std::string> missing(kFolderNames.begin(), kFolderNames.end());
  if (!name.empty()) missing = MissingBoxFolders(boxFolder);
  if (!missing.empty()) {
    ShowError(notifier, NotABoxFolderMessage(boxFolder, missing));
    return false;
  }
  if (const int same = boxes.BoxIndexOfFolder(boxFolder); same >= 0) {
    ShowError(notifier, AlreadyABoxMessage(boxFolder, boxes.GetBox(same)->GetName()));
    return false;
  }
  // Fixed in the dialog, so a line break there could never be typed away.
  const std::string lineBreak = LineBreakInputMessage({name, "", "", "", "", "", path});
  if (!lineBreak.empty()) {
    notifier.ShowMessage(lineBreak);
    return false;
  }

  std::optional<SettingsRecord> refused;
  for (;;) {
    TFormProperties dialog(parent);
    if (refused) dialog.SetRecord(*refused);
    dialog.edName->setText(Text(name));
    dialog.edPath->setText(Text(path));
    dialog.KeepNameAndPath();
    if (exec(dialog) != QDialog::Accepted) return false;

    SettingsRecord record = dialog.Record();
    // The bytes on disk, whatever the dialog could show of them.
    record[SettingsField::Name] = name;
    record[SettingsField::Path] = path;
    const std::string problem = InputProblem(record);
    if (!problem.empty()) {
      notifier.ShowMessage(problem);
      refused = record;
      continue;
    }
    if (!SetCurrentDir(workingFolder)) {
      ShowError(notifier, "Internal error  ");
      return false;
    }
    if (!boxes.AddBoxFromFolder(record, dialog.cbDelMess->isChecked(), notifier)) return false;
    addBoxToTree(name);
    return true;
  }
}

}  // namespace wf
