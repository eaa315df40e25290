#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Notifier.h"
#include "platform/Pauses.h"

#include "boxes/BoxesManage.h"

#include "store/MainWindowPort.h"
#include "store/MessageList.h"
#include "store/WfMessage.h"

namespace wf {

class ListingScan;

// A listing's rows on their way from the thread that reads the folder file.
class ListingFeed {
 public:
  // Puts the rows read since into messageList and tells the window; false once the reading has
  // ended and all its rows are in.
  virtual bool Take() = 0;
  // Blocks until Take has more to give.
  virtual void WaitForMore() = 0;
  // Drops the listing: the reading stops at its next record.
  virtual void Stop() = 0;

 protected:
  ~ListingFeed() = default;
};

// How a listing waits for the reading of its file, which runs on a thread of its own.
class ListingWaiter {
 public:
  virtual ~ListingWaiter() = default;
  // From the reading thread: the feed being served has more, or has ended.
  virtual void Wake() = 0;
  // Takes the feed's rows until it has ended, serving the window meanwhile. The listing takes
  // whatever is left once this returns.
  virtual void Serve(ListingFeed& feed) = 0;
};

// The logic of the main window's message side: listing a folder, showing a message, deleting,
// moving and copying. The window forwards its handlers here and shows what this holds.
class FolderView {
 public:
  // The grid starts with its header row and 9 data rows.
  static constexpr int kInitialGridRows = 10;

  FolderView(TBoxesManager& boxes, MainWindowPort& window, Notifier& notifier, Pauses& pauses,
             std::string workingFolder);

  // Listing (a click on the tree, or a change of its selection) of the tree's selection as it
  // is now.
  void actionTreeClickExecute();
  // The same for the selection that asked for the listing, taken before it began: the pause
  // below serves events, and a click served there asks for a listing of its own after this one.
  // index: its node index, -1 when hasSelection and no selected node was found.
  void ListSelection(bool hasSelection, int index);
  void ClearGrid();
  void ClearViewer();
  // Who waits for a listing's reading; none: the listing blocks until the reading has ended.
  void SetListingWaiter(ListingWaiter* waiter) { waiter_ = waiter; }
  // Drops the listing whose file is being read now, if one is: it ends with an empty grid and
  // nothing listed. Asked for while the reading is served, when a newer listing waits. False
  // when no file was being read.
  bool StopListing();

  // Viewer: the grid's selection moved to row.
  void sgMessagesSelectCell(int row);

  // Deleting, moving and copying act on the folder that was listed last. TakeMess deletes the
  // selected message without listing again; actionDelMessExecute lists again after it.
  void TakeMess();
  void actionDelMessExecute();
  void MoveCopyMess(bool move, FolderChooserPort& chooser);
  void actionMoveMessExecute(FolderChooserPort& chooser);
  void actionCopyMessExecute(FolderChooserPort& chooser);

  // How long a folder file that another holder keeps (a receive appending one message) is
  // waited for. The wait blocks the window instead of serving events, so that no other handler
  // can run in the middle of this one.
  void SetFileWait(int milliseconds) { fileWaitMilliseconds_ = milliseconds; }

  // The listed messages, row r of the grid showing messageList()[r - 1].
  const MessageList& messageList() const { return messageList_; }
  // Rows of the grid, the header row included: max(rows so far, listed + 2).
  int GridRowCount() const { return gridRowCount_; }
  const std::string& workingFolder() const { return workingFolder_; }
  // The listed folder's directory (box folder + folder name), empty when nothing is listed.
  std::string ListedFolderDirectory() const;

 private:
  struct ListedFolder {
    int box = -1;
    std::string folder;  // "Inbox" ...; empty when nothing is listed
  };

  // The record on the selected grid row, found in the listed folder's message file, which
  // stays open (and so locked against the client's other writers) until the removal is done.
  struct HeldRecord {
    File file;
    std::string path;
    long long size = 0;  // the file's, which holding it keeps
    RecordSpan span;
    bool alone = false;  // nothing but line feeds lies around the record
    uint64_t key = 0;    // RecordKey of the record
    // Why it could not be held, told by the caller once every file it holds is let go.
    std::string failure;
  };
  enum class HoldResult { Held, Stopped, Changed };
  // waitForFile: false when this operation holds the file itself, so waiting could not help.
  // Shows nothing: a failure's text is left in held.failure.
  HoldResult HoldSelectedRecord(HeldRecord& held, bool waitForFile = true);
  // The record's span framed by the line feeds around it: what a move or copy carries.
  static void HeldRecordFrame(const HeldRecord& held, long long& from, long long& length);
  // Removes the record and lets go of the file, then tells a failure.
  bool RemoveHeldRecord(HeldRecord& held);
  // Whether listed message index is still the record at its listed span, read through bytes,
  // which begin at the span's start (0 for a record that began the file): exactly one whole
  // record lies there, with the listed texts and body. found sees it when it is.
  bool ListedRecordAt(ByteWindow& bytes, size_t index,
                      const std::function<void(const ScannedRecord&)>& found) const;
  enum class BodyRead { Read, Changed, Unreadable };
  // The body of listed message index, read from the file at the record's listed span once the
  // record there has been found to be still the listed one.
  BodyRead ReadListedBody(size_t index, std::string& body, uint64_t& key);
  // Opens a folder file, waiting a moment while another holder (a receive appending a message)
  // keeps it; tries once when wait is false.
  File OpenWhenFree(const std::string& path, OpenMode mode, bool wait = true);

  TBoxesManager& boxes_;
  MainWindowPort& window_;
  Notifier& notifier_;
  Pauses& pauses_;
  std::string workingFolder_;
  MessageList messageList_;
  int gridRowCount_ = kInitialGridRows;
  ListedFolder listed_;
  // The listed file as it was read, and whether nothing can have written it since the listing
  // began: then row r is still the record at its listed span, and a delete, move or copy need
  // not count the rows again from the start.
  FileStamp listedStamp_;
  bool listedStampSure_ = false;
  int fileWaitMilliseconds_ = 500;
  ListingWaiter* waiter_ = nullptr;
  ListingScan* reading_ = nullptr;  // while a listing's file is read
};

}  // namespace wf
