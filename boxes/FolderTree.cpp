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
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(boxes.GetBoxCount()) * NodesPerBox);
  for (int b = 0; b < boxes.GetBoxCount(); ++b) {
    texts.push_back(boxes.GetBox(b)->GetName());
    for (const char* folder : kFolderNames) texts.emplace_back(folder);
  }
  return texts;
}

}  // namespace wf
