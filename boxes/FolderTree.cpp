/*
 * Converts flat node indexes to boxes and folders by arithmetic, and builds the node list from the
 * manager's slots in the same order, so both must change together.
 */
#include "boxes/FolderTree.h"

#include "boxes/BoxesManage.h"

namespace wf {

// Division truncates toward zero: -1 would give box 0, so negatives must be rejected beforehand.
int BoxIndexOfNode(int index) { return index / NodesPerBox; }

// Pure arithmetic: also true past the last box or for a removed one.
bool IsFolderNode(int index) { return index >= 0 && index % NodesPerBox != 0; }

std::string FolderNameOfNode(const TBoxesManager& boxes, int index) {
  if (index < 0) return std::string();
  const TMailBox* box = boxes.GetBox(BoxIndexOfNode(index));
  if (box == nullptr) return std::string();
  // Index 15 is box 2, position 3: "Sent".
  int position = index % NodesPerBox;
  return position == 0 ? box->GetName() : std::string(kFolderNames[position - 1]);
}

std::vector<FolderTreeNode> FolderTreeNodes(const TBoxesManager& boxes) {
  std::vector<FolderTreeNode> nodes;
  nodes.reserve(static_cast<size_t>(NodesPerBox * boxes.GetBoxCount()));
  for (int slot = 0; slot < boxes.GetBoxCount(); ++slot) {
    const TMailBox* box = boxes.GetBox(slot);
    const bool removed = box == nullptr;
    nodes.push_back({slot, -1, removed ? std::string() : box->GetName(), removed});
    for (int folder = 0; folder < static_cast<int>(kFolderNames.size()); ++folder) {
      nodes.push_back(
          {slot, folder,
           removed ? std::string() : std::string(kFolderNames[static_cast<size_t>(folder)]),
           removed});
    }
  }
  return nodes;
}

std::vector<std::string> TreeNodeTexts(const TBoxesManager& boxes) {
  std::vector<std::string> texts;
  // The temporary vector lives through the loop, so its texts can be moved out.
  for (FolderTreeNode& node : FolderTreeNodes(boxes)) texts.push_back(std::move(node.text));
  return texts;
}

}  // namespace wf
