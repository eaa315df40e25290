#pragma once

#include <functional>
#include <string>

#include "platform/Notifier.h"

#include "boxes/BoxesManage.h"
#include "boxes/ui/CreateBoxFlow.h"
#include "boxes/ui/FolderTreeView.h"
#include "boxes/ui/Properties.h"

class QWidget;

namespace wf {

// "Properties of the box...": shows the box dialog holding the active box's values, its name and
// path fixed and its password box empty, and after OK checks the inputs as "Create a new box..."
// does (at the first problem a plain message and a fresh dialog holding what was typed). A
// password left empty keeps the stored one. Then replaces the box's record in the settings file
// of workingFolder and the registered box. Returns true when the box was changed; false on
// Cancel or a failure, which has already been reported, with the file and the box as they were.
// exec as for miCreateBoxClick.
bool miBoxPropertiesClick(TBoxesManager& boxes, Notifier& notifier,
                          const std::string& workingFolder, QWidget* parent,
                          const std::function<int(TFormProperties&)>& exec = ExecDialog);

// "Delete the box": asks whether to delete the active box, naming it and saying that its folder
// and mail stay on disk; on Yes takes its record out of the settings file of workingFolder,
// empties its slot in boxes and hands its index to hideBoxInTree. Returns true when the box was
// removed; false on No or a failure, which has already been reported, with everything as it
// was. ask puts the question over parent.
bool miDeleteBoxClick(TBoxesManager& boxes, Notifier& notifier, const std::string& workingFolder,
                      QWidget* parent, const std::function<void(int boxIndex)>& hideBoxInTree,
                      const YesNoRunner& ask = AskYesNo);
// The same with the question answered from its caption and text alone.
bool miDeleteBoxClick(
    TBoxesManager& boxes, Notifier& notifier, const std::string& workingFolder, QWidget* parent,
    const std::function<void(int boxIndex)>& hideBoxInTree,
    const std::function<bool(const std::string& caption, const std::string& text)>& answer);

}  // namespace wf
