#include "boxes/BoxesManage.h"

namespace wf {
namespace {

const std::string kNoBox = "-1";

}  // namespace

bool TBoxesManager::AddBoxFromSettings(const SettingsRecord& record, bool flag) {
  boxes.push_back(std::make_unique<TMailBox>(record, flag));
  activeIndex = 0;
  return true;
}

bool TBoxesManager::AddBoxFromDialog(const SettingsRecord& record, bool deleteFromServer,
                                     Notifier& notifier) {
  SettingsRecord values = record;
  values[5].assign(1, deleteFromServer ? 'y' : 'n');
  auto box = std::make_unique<TMailBox>(values, deleteFromServer);
  // Registered only once it exists on disk, so a failure leaves the manager as it was.
  if (!box->CreateOnDisk(notifier)) return false;
  boxes.push_back(std::move(box));
  activeIndex = 0;
  return true;
}

const TMailBox* TBoxesManager::GetBox(int index) const {
  if (index < 0 || index >= GetBoxCount()) return nullptr;
  return boxes[static_cast<size_t>(index)].get();
}

const TMailBox* TBoxesManager::GetActiveBox() const { return GetBox(activeIndex); }

std::string TBoxesManager::GetActiveBoxFolder() const { return GetBoxFolder(activeIndex); }

std::string TBoxesManager::GetBoxFolder(int index) const {
  const TMailBox* box = GetBox(index);
  return box ? box->GetBoxFolder() : kNoBox;
}

}  // namespace wf
