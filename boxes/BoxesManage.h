#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Notifier.h"

#include "boxes/MailBox.h"

namespace wf {

// The registry of the client's boxes and of the active box. A box keeps its index for the
// whole run: a removed box leaves its slot empty until the next start, so that every later box,
// and the folder tree's numbering (index = node / 6), stay as they were.
class TBoxesManager {
 public:
  bool AddBoxFromSettings(const SettingsRecord& record, bool flag);
  // The box dialog's seven values and its check box: creates the box on disk and registers it.
  // folderExists, when given, tells whether the refusal was that the box folder is there already.
  bool AddBoxFromDialog(const SettingsRecord& record, bool deleteFromServer, Notifier& notifier,
                        bool* folderExists = nullptr);
  // The same for a box folder that is on disk already (Path + Name) with its five folders: its
  // mail, received list and attachments are used as they are, and its record is appended to the
  // settings file as creating does. Refused when it is no box folder, or the folder of a box
  // registered now.
  bool AddBoxFromFolder(const SettingsRecord& record, bool deleteFromServer, Notifier& notifier);
  // The registered box whose folder is boxFolder on disk, however it is spelled; -1 when none.
  int BoxIndexOfFolder(const std::string& boxFolder) const;

  // Gives the box at index the e-mail address, password, servers and check box of values (its
  // name and path stay, and so do the folders on disk): first its record in the settings file at
  // settingsPath, then the registered box itself. A failure is reported and changes nothing.
  bool ReplaceBox(int index, const SettingsRecord& values, bool deleteFromServer,
                  const std::string& settingsPath, Notifier& notifier);
  // Takes the box at index out of the settings file and empties its slot; its folder and mail
  // stay on disk. An active box that goes makes the first remaining box active (-1 when none
  // remains). A failure is reported and changes nothing.
  bool RemoveBox(int index, const std::string& settingsPath, Notifier& notifier);

  // Slots, removed boxes included: the index the next box gets.
  int GetBoxCount() const { return static_cast<int>(boxes.size()); }
  int GetActiveIndex() const { return activeIndex; }
  void SetActiveIndex(int index) { activeIndex = index; }
  // Callers make sure first that GetActiveIndex() is not -1.
  const TMailBox* GetActiveBox() const;
  const TMailBox* GetBox(int index) const;  // nullptr outside the list and for a removed box
  bool IsRemoved(int index) const;          // a slot emptied by RemoveBox
  // "-1" when there is no such box.
  std::string GetActiveBoxFolder() const;
  std::string GetBoxFolder(int index) const;

 private:
  // The first box not removed, -1 when there is none.
  int FirstBoxIndex() const;
  // Where the box at index stands among the settings file's records: removed boxes have none.
  int RecordOrdinal(int index) const;

  std::vector<std::unique_ptr<TMailBox>> boxes;  // null: removed
  int activeIndex = -1;
};

}  // namespace wf
