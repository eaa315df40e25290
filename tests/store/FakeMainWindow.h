#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileLayer.h"
#include "platform/Pauses.h"

#include "boxes/BoxesManage.h"

#include "store/FolderView.h"
#include "store/WfMessage.h"

#include "tests/support/FakeMainWindow.h"
#include "tests/support/FullDisk.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf::test {

// A record whose fields all carry the tag n ("id<n>", "from <n>", ...); the body is "body <n>"
// unless one is given.
inline std::string NumberedRecord(const std::string& n, const std::string& body = "") {
  return RecordText("id" + n, "from " + n, "to " + n, "subject " + n, "date " + n,
                    body.empty() ? "body " + n : body);
}

// A record without its three trailing line feeds, as in a file that ends at its marker.
inline std::string WithoutTrailingLineFeeds(const std::string& record) {
  return record.substr(0, record.size() - 3);
}

// A working folder and two boxes, "Work" (nodes 0 to 5) and "Home" (nodes 6 to 11), with their
// five folders on disk, and a FolderView over them.
class StoreFixture {
 public:
  static constexpr int kWorkNode = 0;
  static constexpr int kWorkInbox = 1;
  static constexpr int kWorkOutbox = 2;
  static constexpr int kWorkSent = 3;
  static constexpr int kWorkTrash = 4;
  static constexpr int kHomeNode = 6;
  static constexpr int kHomeOutbox = 8;
  static constexpr int kHomeTrash = 10;
  static constexpr int kHomeDrafts = 11;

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

  static void WaitPastLastChange(const std::string& path) {
    FileStamp stamp;
    File file = File::Open(path, OpenMode::Read);
    if (!file.Stamp(stamp)) return;
    while (FileClockNow() <= stamp.changed) std::this_thread::yield();
  }

  // The folder's directory, without a trailing separator.
  std::string Folder(const std::string& box, const std::string& folder) const {
    return dir / "boxes/" + box + "/" + folder;
  }
  std::string MessageFile(const std::string& box, const std::string& folder) const {
    return Folder(box, folder) + "/" + kMessageFileName;
  }
  std::string BlankPage() const { return working + "/clear.tmp"; }
  std::string Inbox() const { return MessageFile("Work", "Inbox"); }

  // Clicks a tree node, which lists its folder.
  void ListNode(int node) {
    window.Select(node);
    view.actionTreeClickExecute();
  }
  // Lists the Work Inbox holding data, selects row and forgets what the listing said.
  // With settled, the listing comes once the file system's clock has passed the file's last
  // change, so that the listing knows the file untouched since and what follows may go by the
  // listed spans; without, it comes at once, as after a receive, and the rows are counted again.
  void ListInbox(const std::string& data, int row, bool settled = false) {
    WriteFileBytes(Inbox(), data);
    if (settled) WaitPastLastChange(Inbox());
    ListNode(kWorkInbox);
    window.selectedGridRow = row;
    notifier.notices.clear();
  }
  std::vector<std::string> Subjects() const {
    std::vector<std::string> subjects;
    for (const ListedMessage message : view.messageList()) subjects.emplace_back(message.subject);
    return subjects;
  }

  // Runs step in a child process that may not make a file longer than limit bytes, so that a
  // write really comes up short; what the child reports must be exactly expected.
  void RunUnderFileSizeLimit(long long limit, const std::function<void()>& step,
                             const std::vector<Notice>& expected) {
    EXPECT_TRUE(test::RunUnderFileSizeLimit(limit, [&] {
      notifier.notices.clear();
      step();
      return notifier.notices == expected;
    }));
  }

  TempDir dir;
  std::string working;
  TBoxesManager boxes;
  FakeMainWindow window;
  RecordingNotifier notifier;
  NoPauses pauses;
  FolderView view;
};

}  // namespace wf::test
