#pragma once

#include <functional>
#include <string>

#include "platform/Notifier.h"

#include "boxes/BoxesManage.h"
#include "boxes/ui/Properties.h"

class QWidget;

namespace wf {

// Runs the dialog modally and gives its result (QDialog::Accepted or Rejected).
int ExecDialog(TFormProperties& dialog);

// "Create a new box...": shows a new box dialog proposing the name "Box" + (count + 1), and
// after OK checks the inputs (at the first problem a plain message and a fresh dialog holding
// the values typed into the refused one), makes workingFolder the current folder, creates and
// registers the box, then hands its name to addBoxToTree. Returns true when a box was created;
// false on Cancel or a failure, which has already been reported, with the boxes as they were.
//
// exec shows a dialog and returns its result; window tests replace it to fill in and accept
// the dialog without a modal loop.
bool miCreateBoxClick(TBoxesManager& boxes, Notifier& notifier, const std::string& workingFolder,
                      QWidget* parent,
                      const std::function<void(const std::string& name)>& addBoxToTree,
                      const std::function<int(TFormProperties&)>& exec = ExecDialog);

}  // namespace wf
