#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/MainWindowPort.h"

namespace wf::test {

// The main window as the message side sees it: a tree selection and a grid row to set, and a
// log of what the logic told the window.
class FakeMainWindow final : public MainWindowPort {
 public:
  bool HasSelectedNode() override { return selection ? selection() >= 0 : hasSelectedNode; }
  int SelectedNodeIndex() override { return selection ? selection() : selectedNodeIndex; }
  void MessagesReset() override { ++resets; }
  int SelectedGridRow() override { return selectedGridRow; }
  void Navigate(const std::string& path) override { navigated.push_back(path); }
  void SetMessageItemsEnabled(bool enabled) override { itemsEnabled.push_back(enabled); }
  void ShowMessageHeader(std::string_view from, std::string_view to, std::string_view date,
                         std::string_view subject) override {
    header = std::string(from) + "|" + std::string(to) + "|" + std::string(date) + "|" +
             std::string(subject);
  }
  void ClearMessageHeader() override { header.clear(); }

  void Select(int node) {
    hasSelectedNode = true;
    selectedNodeIndex = node;
  }

  // Where the selected node comes from (a real tree's, say), -1 for none; unset: Select's.
  std::function<int()> selection;
  bool hasSelectedNode = false;
  int selectedNodeIndex = -1;
  int selectedGridRow = 0;
  int resets = 0;
  std::vector<std::string> navigated;
  std::vector<bool> itemsEnabled;
  // "from|to|date|subject" of the shown message, empty when cleared.
  std::string header;
};

}  // namespace wf::test
