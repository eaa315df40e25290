#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Notifier.h"

#include "boxes/MailBox.h"

namespace wf {

// The registry of the client's boxes and of the active box. Boxes are only ever added, and a
// box keeps its index for the whole run.
class TBoxesManager {
 public:
  bool AddBoxFromSettings(const SettingsRecord& record, bool flag);
  // The box dialog's seven values and its check box: creates the box on disk and registers it.
  bool AddBoxFromDialog(const SettingsRecord& record, bool deleteFromServer, Notifier& notifier);

  int GetBoxCount() const { return static_cast<int>(boxes.size()); }
  int GetActiveIndex() const { return activeIndex; }
  void SetActiveIndex(int index) { activeIndex = index; }
  // Callers make sure first that GetActiveIndex() is not -1.
  const TMailBox* GetActiveBox() const;
  const TMailBox* GetBox(int index) const;  // nullptr outside the list
  // "-1" when there is no such box.
  std::string GetActiveBoxFolder() const;
  std::string GetBoxFolder(int index) const;

 private:
  std::vector<std::unique_ptr<TMailBox>> boxes;
  int activeIndex = -1;
};

}  // namespace wf
