#include "boxes/FolderTree.h"

#include "boxes/BoxesManage.h"

namespace wf {

int BoxIndexOfNode(int index) { return index / NodesPerBox; }

bool IsFolderNode(int index) { return index >= 0 && index % NodesPerBox != 0; }

std::string FolderNameOfNode(const TBoxesManager& boxes, int index) {
  if (index < 0) return std::string();
  const TMailBox* box = boxes.GetBox(BoxIndexOfNode(index));
  if (box == nullptr) return std::string();
  int position = index % NodesPerBox;
  return position == 0 ? box->GetName() : std::string(kFolderNames[position - 1]);
}

std::vector<std::string> TreeNodeTexts(const TBoxesManager& boxes) {
  const int count = NodesPerBox * boxes.GetBoxCount();
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(count));
  for (int node = 0; node < count; ++node) texts.push_back(FolderNameOfNode(boxes, node));
  return texts;
}

}  // namespace wf
