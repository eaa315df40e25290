/*
 * Keeps the mail boxes in a list whose indexes stay valid for as long as the manager lives: a new
 * box goes to the end, and a removed one leaves an empty slot behind. Changing or removing a box
 * goes to the settings file first and to the list only once that succeeded. The file's records are
 * counted without the empty slots, so an index is turned into a record ordinal before the file is
 * touched. Adding a box makes the first remaining box the active one.
 */
#include "boxes/BoxesManage.h"

#include "platform/FileLayer.h"

#include "boxes/CreateBox.h"
#include "boxes/SettingsEdit.h"

namespace wf {
namespace {

const std::string kNoBox = "-1";

}  // namespace

bool TBoxesManager::AddBoxFromSettings(const SettingsRecord& record, bool flag) {
  boxes.push_back(std::make_unique<TMailBox>(record, flag));
  // The first filled slot, not the box just added: with slots {empty, A}, adding B makes index 1
  // active, which is A.
  activeIndex = FirstBoxIndex();
  return true;
}

bool TBoxesManager::AddBoxFromDialog(const SettingsRecord& record, bool deleteFromServer,
                                     Notifier& notifier, bool* folderExists) {
  SettingsRecord values = record;
  // The flag goes into the record as well as to the constructor, so the two must agree.
  values[SettingsField::DeleteFlag].assign(1, deleteFromServer ? 'y' : 'n');
  auto box = std::make_unique<TMailBox>(values, deleteFromServer);
  // Registered only once it exists on disk, so a failure leaves the manager as it was.
  if (!box->CreateOnDisk(notifier, folderExists)) return false;
  boxes.push_back(std::move(box));
  activeIndex = FirstBoxIndex();
  return true;
}

bool TBoxesManager::AddBoxFromFolder(const SettingsRecord& record, bool deleteFromServer,
                                     Notifier& notifier) {
  SettingsRecord values = record;
  values[SettingsField::DeleteFlag].assign(1, deleteFromServer ? 'y' : 'n');
  auto box = std::make_unique<TMailBox>(values, deleteFromServer);
  // Two boxes on one folder would append to the same message files and received list.
  const int same = BoxIndexOfFolder(box->GetBoxFolder());
  if (same >= 0) {
    ShowError(notifier, AlreadyABoxMessage(box->GetBoxFolder(), GetBox(same)->GetName()));
    return false;
  }
  if (!box->OpenOnDisk(notifier)) return false;
  boxes.push_back(std::move(box));
  activeIndex = FirstBoxIndex();
  return true;
}

// Skips empty slots, so the folder of a removed box can be added again.
int TBoxesManager::BoxIndexOfFolder(const std::string& boxFolder) const {
  for (int index = 0; index < GetBoxCount(); ++index) {
    const TMailBox* box = GetBox(index);
    if (box != nullptr && SameFile(box->GetBoxFolder(), boxFolder)) return index;
  }
  return -1;
}

bool TBoxesManager::ReplaceBox(int index, const SettingsRecord& values, bool deleteFromServer,
                               const std::string& settingsPath, Notifier& notifier) {
  const TMailBox* box = GetBox(index);
  if (box == nullptr) {
    ShowError(notifier, "Internal error: unable to get active box  ");
    return false;
  }
  SettingsRecord record = values;
  // The folders on disk keep their names.
  record[SettingsField::Name] = box->GetName();
  record[SettingsField::Path] = box->GetPath();
  record[SettingsField::DeleteFlag].assign(1, deleteFromServer ? 'y' : 'n');
  TMailBox replacement(record, deleteFromServer);
  // On failure the box in memory keeps its old values, still matching its record.
  if (!ReplaceSettingsRecord(settingsPath, RecordOrdinal(index), *box, replacement, notifier)) {
    return false;
  }
  // In place: whoever holds the box sees the new values, and a transfer asked for from now on
  // takes them.
  *boxes[static_cast<size_t>(index)] = std::move(replacement);
  return true;
}

bool TBoxesManager::RemoveBox(int index, const std::string& settingsPath, Notifier& notifier) {
  const TMailBox* box = GetBox(index);
  if (box == nullptr) {
    ShowError(notifier, "Internal error: unable to get active box  ");
    return false;
  }
  if (!RemoveSettingsRecord(settingsPath, RecordOrdinal(index), *box, notifier)) return false;
  // Emptied, not erased: after box 1 of 0, 1, 2 is removed, box 2 is still at index 2. `box`
  // dangles from here on.
  boxes[static_cast<size_t>(index)].reset();
  if (activeIndex == index) activeIndex = FirstBoxIndex();
  return true;
}

// Null means either an index out of range or a removed box; IsRemoved tells them apart.
const TMailBox* TBoxesManager::GetBox(int index) const {
  if (index < 0 || index >= GetBoxCount()) return nullptr;
  return boxes[static_cast<size_t>(index)].get();
}

bool TBoxesManager::IsRemoved(int index) const {
  return index >= 0 && index < GetBoxCount() && boxes[static_cast<size_t>(index)] == nullptr;
}

const TMailBox* TBoxesManager::GetActiveBox() const { return GetBox(activeIndex); }

std::string TBoxesManager::GetActiveBoxFolder() const { return GetBoxFolder(activeIndex); }

std::string TBoxesManager::GetBoxFolder(int index) const {
  const TMailBox* box = GetBox(index);
  return box ? box->GetBoxFolder() : kNoBox;
}

// With no box left this gives -1, for which GetBox returns null and GetBoxFolder returns "-1".
int TBoxesManager::FirstBoxIndex() const {
  for (int index = 0; index < GetBoxCount(); ++index) {
    if (GetBox(index) != nullptr) return index;
  }
  return -1;
}

// Counts the filled slots before `index`: with slots {A, empty, C}, C at index 2 has ordinal 1.
// This holds only while the file's records keep the order of the slots.
int TBoxesManager::RecordOrdinal(int index) const {
  int ordinal = 0;
  for (int before = 0; before < index; ++before) {
    if (GetBox(before) != nullptr) ++ordinal;
  }
  return ordinal;
}

}  // namespace wf
