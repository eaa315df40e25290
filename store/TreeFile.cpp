/*
 * Converts a tree of boxes and folders between flat texts, numbered tree nodes and a file with one
 * line per node. Node order carries the structure in all of these: a child belongs to the nearest
 * top-level node before it, so no step may sort or drop nodes. The list that ReadTreeFile fills is
 * the kind FolderTreeNodesOf numbers.
 */
#include "store/TreeFile.h"

#include "platform/FileLayer.h"

namespace wf {

std::vector<TreeFileNode> TreeNodesOfTexts(const std::vector<std::string>& texts) {
  std::vector<TreeFileNode> nodes;
  nodes.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    nodes.push_back({texts[i], IsFolderNode(static_cast<int>(i))});
  }
  return nodes;
}

std::vector<FolderTreeNode> FolderTreeNodesOf(const std::vector<TreeFileNode>& nodes) {
  std::vector<FolderTreeNode> tree;
  tree.reserve(nodes.size());
  int box = -1;
  int folder = -1;
  bool removed = false;
  for (const auto& node : nodes) {
    // A child before any box stands as a box of its own.
    if (!node.child || box < 0) {
      // A box, its child and a second box come out as (0, -1), (0, 0) and (1, -1). Children take
      // removed from their box.
      ++box;
      folder = -1;
      removed = IsRemovedBoxText(node.text);
    } else {
      ++folder;
    }
    tree.push_back({box, folder, node.text, removed});
  }
  return tree;
}

bool WriteTreeFile(const std::string& path, const std::vector<TreeFileNode>& nodes) {
  std::string data;
  for (const auto& node : nodes) {
    // Checked before the file is opened, so a refused tree leaves path untouched.
    if (node.text.find('\n') != std::string::npos) return false;
    if (node.child) {
      // No backslash is needed here: reading strips one tab, so a child text's own leading tab
      // survives.
      data.push_back('\t');
    } else if (!node.text.empty() && (node.text[0] == '\t' || node.text[0] == '\\')) {
      data.push_back('\\');
    }
    data.append(node.text);
    data.push_back('\n');
  }
  File file = File::Open(path, OpenMode::Create);
  if (!file.IsOpen()) return false;
  if (!file.Write(data) || !file.Close()) {
    file.Close();
    RemoveFile(path);
    return false;
  }
  return true;
}

bool ReadTreeFile(const std::string& path, std::vector<TreeFileNode>& nodes) {
  nodes.clear();
  std::string data;
  if (!ReadWholeFile(path, data)) return false;
  size_t p = 0;
  while (p < data.size()) {
    size_t lineEnd = data.find('\n', p);
    // A last line without its line feed still gives a node.
    if (lineEnd == std::string::npos) lineEnd = data.size();
    std::string_view line(data.data() + p, lineEnd - p);
    TreeFileNode node;
    if (!line.empty() && line[0] == '\t') {
      node.child = true;
      line.remove_prefix(1);
    } else if (!line.empty() && line[0] == '\\') {
      line.remove_prefix(1);
    }
    node.text.assign(line);
    nodes.push_back(std::move(node));
    p = lineEnd + 1;
  }
  return true;
}

}  // namespace wf
