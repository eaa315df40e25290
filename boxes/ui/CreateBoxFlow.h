#pragma once

#include <functional>
#include <string>

#include "platform/Notifier.h"

#include "boxes/BoxesManage.h"
#include "boxes/ui/Properties.h"

class QString;
class QWidget;

namespace wf {

// Runs the dialog modally and gives its result (QDialog::Accepted or Rejected).
int ExecDialog(TFormProperties& dialog);

// Puts a yes/no question (caption, text) over parent and gives true for Yes. Window tests
// replace it to answer without a modal loop.
using YesNoRunner =
    std::function<bool(QWidget* parent, const std::string& caption, const std::string& text)>;

// The runner the commands use: a message box over parent, No the default and Esc.
bool AskYesNo(QWidget* parent, const std::string& caption, const std::string& text);

// Picks the folder of a box to open; an empty text when the user picked none.
using FolderBrowser = std::function<QString(QWidget* parent)>;
// The platform's folder browser, starting in the dialog's initial path.
QString BrowseBoxFolder(QWidget* parent);

// "Create a new box...": shows a new box dialog proposing the name "Box" + (count + 1), and
// after OK checks the inputs (at the first problem a plain message and a fresh dialog holding
// the values typed into the refused one), makes workingFolder the current folder, creates and
// registers the box, then hands its name to addBoxToTree. When the box folder is there already
// the refusal is followed, for a box folder with its five folders that no box uses, by the
// question (through ask) whether to open it as the box with the values typed; otherwise, and on
// No, a fresh dialog holds what was typed. Returns true when a box was created or opened; false
// on Cancel or a failure, which has already been reported, with the boxes as they were.
//
// exec shows a dialog and returns its result; window tests replace it to fill in and accept
// the dialog without a modal loop.
bool miCreateBoxClick(TBoxesManager& boxes, Notifier& notifier, const std::string& workingFolder,
                      QWidget* parent,
                      const std::function<void(const std::string& name)>& addBoxToTree,
                      const std::function<int(TFormProperties&)>& exec = ExecDialog,
                      const YesNoRunner& ask = AskYesNo);

// "Open a box folder...": a box folder kept on disk (after "Delete the box", or from another
// working folder) becomes a box again. browse picks the folder; one without its five folders,
// or one that a box uses now, is refused. The box dialog then shows its name and path fixed and
// takes the rest of the box's values, checked as "Create a new box..." checks them; the record
// is appended to the settings file of workingFolder, the box registered and its name handed to
// addBoxToTree. Nothing in the folder is touched. Returns true when the box was opened; false on
// Cancel or a failure, which has already been reported, with the boxes as they were.
bool miOpenBoxFolderClick(TBoxesManager& boxes, Notifier& notifier,
                          const std::string& workingFolder, QWidget* parent,
                          const std::function<void(const std::string& name)>& addBoxToTree,
                          const FolderBrowser& browse = BrowseBoxFolder,
                          const std::function<int(TFormProperties&)>& exec = ExecDialog);

}  // namespace wf
