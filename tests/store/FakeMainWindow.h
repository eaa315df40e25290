#pragma once

#include <string>
#include <vector>

#include "platform/FileLayer.h"
#include "platform/Pauses.h"

#include "boxes/BoxesManage.h"

#include "store/FolderView.h"
#include "store/MainWindowPort.h"

#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf::test {

// The main window as the message side sees it: a tree selection and a grid row to set, and a
// log of what the logic told the window.
class FakeMainWindow final : public MainWindowPort {
 public:
  bool HasSelectedNode() override { return hasSelectedNode; }
  int SelectedNodeIndex() override { return selectedNodeIndex; }
  void MessagesReset() override { ++resets; }
  int SelectedGridRow() override { return selectedGridRow; }
  void Navigate(const std::string& path) override { navigated.push_back(path); }
  void SetMessageItemsEnabled(bool enabled) override { itemsEnabled.push_back(enabled); }

  void Select(int node) {
    hasSelectedNode = true;
    selectedNodeIndex = node;
  }

  bool hasSelectedNode = false;
  int selectedNodeIndex = -1;
  int selectedGridRow = 0;
  int resets = 0;
  std::vector<std::string> navigated;
  std::vector<bool> itemsEnabled;
};

// A working folder and two boxes, "Work" (nodes 0 to 5) and "Home" (nodes 6 to 11), with their
// five folders on disk, and a FolderView over them.
class StoreFixture {
 public:
  StoreFixture() : working(dir / "work"), view(boxes, window, notifier, pauses, working) {
    ForceDirectories(working);
    for (const char* name : {"Work", "Home"}) {
      boxes.AddBoxFromSettings({name, "me@example.test", "", "pop", "smtp", "n", dir / "boxes"},
                               false);
      for (const char* folder : {"Inbox", "Outbox", "Sent", "Trash", "Drafts"}) {
        ForceDirectories(dir / "boxes/" + name + "/" + folder);
      }
    }
  }
  ~StoreFixture() { testing::SetFileFault(nullptr); }

  // The folder's directory, without a trailing separator.
  std::string Folder(const std::string& box, const std::string& folder) const {
    return dir / "boxes/" + box + "/" + folder;
  }
  std::string MessageFile(const std::string& box, const std::string& folder) const {
    return Folder(box, folder) + "/" + kMessageFileName;
  }
  std::string BlankPage() const { return working + "/clear.tmp"; }

  TempDir dir;
  std::string working;
  TBoxesManager boxes;
  FakeMainWindow window;
  RecordingNotifier notifier;
  NoPauses pauses;
  FolderView view;
};

}  // namespace wf::test
