#pragma once

#include <functional>
#include <string>

#include "platform/Notifier.h"

#include "boxes/BoxesManage.h"
#include "boxes/ui/CreateBoxFlow.h"
#include "boxes/ui/Properties.h"

class QTreeWidget;
class QWidget;

namespace wf {

// The settings file that start-up reads: "config.wfcf" in the working folder.
std::string SettingsFilePath(const std::string& workingFolder);

// A yes/no question in a message box over parent, No the default and Esc; true for Yes.
bool AskYesNo(QWidget* parent, const std::string& caption, const std::string& text);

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
// was. confirm (caption, text) asks the question; empty: AskYesNo over parent.
bool miDeleteBoxClick(
    TBoxesManager& boxes, Notifier& notifier, const std::string& workingFolder, QWidget* parent,
    const std::function<void(int boxIndex)>& hideBoxInTree,
    const std::function<bool(const std::string& caption, const std::string& text)>& confirm = {});

// Hides the node of a removed box with its five folder nodes. They keep their places, so every
// later node keeps its index and its box (index / 6); a selection among them is dropped, so that
// nothing goes on naming the removed box.
void HideBoxNode(QTreeWidget* tree, int boxIndex);

}  // namespace wf
