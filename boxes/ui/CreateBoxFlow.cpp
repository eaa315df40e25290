#include "boxes/ui/CreateBoxFlow.h"

#include <optional>

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>

#include "platform/FileLayer.h"

#include "boxes/CreateBox.h"

namespace wf {

int ExecDialog(TFormProperties& dialog) { return dialog.exec(); }

bool miCreateBoxClick(TBoxesManager& boxes, Notifier& notifier, const std::string& workingFolder,
                      QWidget* parent,
                      const std::function<void(const std::string& name)>& addBoxToTree,
                      const std::function<int(TFormProperties&)>& exec) {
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
    if (!boxes.AddBoxFromDialog(record, dialog.cbDelMess->isChecked(), notifier)) return false;
    addBoxToTree(record[SettingsField::Name]);
    return true;
  }
}

}  // namespace wf
