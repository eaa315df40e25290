/*
 * Runs the two commands that act on the active box: changing its settings and deleting it. Both
 * fetch the active index and box first, then put a dialog or a question to the user, and only
 * after a yes hand that index to TBoxesManager, so an earlier return leaves the boxes alone. While
 * editing, values pass from the stored record to the shown one, through the dialog into the typed
 * one, and are checked before the box is replaced.
 */
#include "boxes/ui/EditBoxFlow.h"

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>

#include "boxes/CreateBox.h"

namespace wf {
namespace {

QString Text(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

SettingsRecord RecordOf(const TMailBox& box) {
  // The order has to match the SettingsField indexes, by which the fields are picked out later.
  return {box.GetName(),      box.GetEmail(),      box.GetPassword(),
          box.GetPopServer(), box.GetSmtpServer(), box.GetDeleteFromServer() ? "y" : "n",
          box.GetPath()};
}

// A value the dialog cannot show as it is stored (bytes that are not UTF-8) comes back altered;
// left as shown, it keeps its stored bytes.
void KeepUntouchedBytes(SettingsRecord& typed, const SettingsRecord& shown) {
  for (size_t field = 0; field < typed.size(); ++field) {
    // A stored byte FF is shown as U+FFFD and read back as EF BF BD. Converting the shown value
    // the same way gives the same three bytes, so the field counts as untouched and gets its FF
    // back.
    if (typed[field] == Text(shown[field]).toUtf8().toStdString()) typed[field] = shown[field];
  }
}

}  // namespace

bool miBoxPropertiesClick(TBoxesManager& boxes, Notifier& notifier,
                          const std::string& workingFolder, QWidget* parent,
                          const std::function<int(TFormProperties&)>& exec) {
  const int index = boxes.GetActiveIndex();
  const TMailBox* box = boxes.GetActiveBox();
  if (box == nullptr) {
    ShowWarning(notifier, "There is no selected boxes");
    return false;
  }
  const SettingsRecord stored = RecordOf(*box);
  // Nothing of the stored password is shown.
  SettingsRecord shown = stored;
  shown[SettingsField::Password].clear();
  for (;;) {
    TFormProperties dialog(parent);
    dialog.SetRecord(shown);
    dialog.KeepNameAndPath();
    dialog.edPassw->setPlaceholderText("Leave empty to keep the password");
    if (exec(dialog) != QDialog::Accepted) return false;

    SettingsRecord typed = dialog.Record();
    KeepUntouchedBytes(typed, shown);
    typed[SettingsField::Name] = stored[SettingsField::Name];
    typed[SettingsField::Path] = stored[SettingsField::Path];
    // A separate copy, so that the stored password filled in for the check never reaches typed,
    // which the next dialog shows after a refusal.
    SettingsRecord values = typed;
    if (values[SettingsField::Password].empty())
      values[SettingsField::Password] = stored[SettingsField::Password];
    const std::string problem = InputProblem(values);
    if (!problem.empty()) {
      notifier.ShowMessage(problem);
      // The next pass compares with what its own dialog was given, so bytes restored in this pass
      // survive another refusal.
      shown = typed;
      continue;
    }
    return boxes.ReplaceBox(index, values, dialog.cbDelMess->isChecked(),
                            SettingsFilePath(workingFolder), notifier);
  }
}

bool miDeleteBoxClick(TBoxesManager& boxes, Notifier& notifier, const std::string& workingFolder,
                      QWidget* parent, const std::function<void(int boxIndex)>& hideBoxInTree,
                      const YesNoRunner& ask) {
  const int index = boxes.GetActiveIndex();
  const TMailBox* box = boxes.GetActiveBox();
  if (box == nullptr) {
    ShowWarning(notifier, "There is no selected boxes");
    return false;
  }
  const std::string caption = "Delete the box";
  const std::string question = "Delete the box " + box->GetName() + "?\nIts folder " +
                               box->GetBoxFolder() + " and the mail in it stay on disk.";
  if (!ask(parent, caption, question)) return false;
  // The tree node is hidden only once the removal has succeeded. box must not be used after this
  // call, which empties its slot.
  if (!boxes.RemoveBox(index, SettingsFilePath(workingFolder), notifier)) return false;
  hideBoxInTree(index);
  return true;
}

bool miDeleteBoxClick(
    TBoxesManager& boxes, Notifier& notifier, const std::string& workingFolder, QWidget* parent,
    const std::function<void(int boxIndex)>& hideBoxInTree,
    const std::function<bool(const std::string& caption, const std::string& text)>& answer) {
  return miDeleteBoxClick(boxes, notifier, workingFolder, parent, hideBoxInTree,
                          [&answer](QWidget*, const std::string& caption, const std::string& text) {
                            return answer(caption, text);
                          });
}

}  // namespace wf
