#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QAction>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTreeWidget>

#include "platform/Notifier.h"
#include "platform/Pauses.h"

#include "boxes/BoxesManage.h"
#include "boxes/ui/CreateBoxFlow.h"
#include "boxes/ui/EditBoxFlow.h"

#include "store/FolderView.h"
#include "store/MainWindowPort.h"

namespace wf {

class MessageListModel;
class SafeHtmlView;
class AttachmentBar;
class TFormConnect;
class TFormEditMessage;
class TFormMoveCopyMess;
class CertificateAsker;
class TransferWorker;

// The main window: the folder tree, the message grid, the HTML view and every command of the
// client. It owns the boxes, the listed messages (through its FolderView) and the transfer
// worker.
class TMainForm final : public QMainWindow, public MainWindowPort {
  Q_OBJECT

 public:
  // Runs the whole start-up sequence (FormCreate) and shows the window. notifier and pauses
  // must outlive the window.
  TMainForm(Notifier& notifier, Pauses& pauses);
  ~TMainForm() override;

  // The one-per-run windows made after this one. The connection window gets the transfer worker;
  // the editor's "Send" sends its box; the chooser serves Move and Copy.
  void AttachWindows(TFormEditMessage* editor, TFormConnect* connect, TFormMoveCopyMess* chooser);
  // Ends the transfer worker (cancelling a running transfer) before the windows it reports to
  // go away. Called again by the destructor; a second call does nothing.
  void ShutdownTransfers();

  // Test seam: runs the box dialog of "Create a new box..." and "Properties of the box..."
  // instead of showing it modally.
  void SetBoxDialogRunner(std::function<int(TFormProperties&)> runner) {
    boxDialogRunner_ = std::move(runner);
  }
  // Test seam: answers the questions of "Delete the box" and of "Create a new box..." (at a box
  // folder that is there already) instead of asking them.
  void SetBoxDeleteRunner(YesNoRunner runner) { boxDeleteRunner_ = std::move(runner); }
  // Test seam: picks the folder of "Open a box folder..." instead of the folder browser.
  void SetBoxFolderBrowser(FolderBrowser browse) { boxFolderBrowser_ = std::move(browse); }

  // The folder tree: brings it to the boxes manager's boxes (a new box added last, collapsed; a
  // removed box hidden in its place).
  void ShowBoxesInTree();

  // MainWindowPort
  bool HasSelectedNode() override;
  int SelectedNodeIndex() override;
  void MessagesReset() override;
  int SelectedGridRow() override;
  void Navigate(const std::string& path) override;
  void SetMessageItemsEnabled(bool enabled) override;
  void ShowMessageHeader(std::string_view from, std::string_view to, std::string_view date,
                         std::string_view subject) override;
  void ClearMessageHeader() override;
  void ShowAttachments(const std::string& folder,
                       const std::vector<AttachmentFile>& files) override;

  FolderView& folderView() { return *folderView_; }
  // Null until AttachWindows gave a connection window.
  TransferWorker* transferWorker() { return transferWorker_.get(); }

  std::unique_ptr<TBoxesManager> boxesManager;
  const std::string workingFolder;

  QTreeWidget* treeView;
  QTableView* sgMessages;
  SafeHtmlView* cppWebBrowser;
  // Above the view: From, To, Date and Subject of the shown message, selectable; hidden while
  // the blank page is shown.
  QLabel* lblMessageHeader;
  AttachmentBar* attachmentBar;
  QStatusBar* statusBar;
  QLabel* statusPanel;
  QMenuBar* mainMenu;
  QMenu* pmForSG;

  QAction* actionTreeClick;
  QAction* actionGetMess;
  QAction* actionDelMess;
  QAction* actionMoveMess;
  QAction* actionCopyMess;
  QAction* actionSendMess;

  QAction* miWriteMess;
  QAction* miExit;
  QAction* miCreateBox;
  QAction* miOpenBoxFolder;
  QAction* miDeleteBox;
  QAction* miGetMessages;
  QAction* miSendMess;
  QAction* miBoxProperties;
  QAction* miMessMove;
  QAction* miMessCopy;
  QAction* miMessDelete;
  QAction* miAbout;
  QAction* pmiMove;
  QAction* pmiCopy;
  QAction* pmiDelete;

 public Q_SLOTS:
  void actionTreeClickExecute();
  void actionGetMessExecute();
  void actionSendMessExecute();
  void actionDelMessExecute();
  void actionMoveMessExecute();
  void actionCopyMessExecute();
  void miWriteMessClick();
  void miExitClick();
  void miCreateBoxClick();
  void miOpenBoxFolderClick();
  void miDeleteBoxClick();
  void miBoxPropertiesClick();
  void miAboutClick();
  // row counts the header row as row 0.
  void sgMessagesSelectCell(int row);
  // pos is the pointer's position within the grid.
  void sgMessagesMouseUp(Qt::MouseButton button, const QPoint& pos);
  // The editor's "Send": sends the Outbox of the box with that folder and tells the editor how
  // the send ended.
  void SendBoxOutbox(const QString& boxFolder);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // "Delete the box" and "Properties of the box..." act on the active box, so only while there is
  // one.
  void UpdateBoxItems();
  // Kinds of work that must not run inside one another: a pause or a message box inside a
  // handler serves events, and a listing started there would refill the list under its caller.
  // Every command goes through here, so that one chosen during a pause acts on what the running
  // handler leaves, as it would if the pause blocked the window.
  enum class Work { List, ShowRow, Command };

  void BuildControls();
  void BuildMenus();
  void FormCreate();
  void FormClose();
  // Runs work now, or after the running work when some is running (a later List or ShowRow
  // replaces one still waiting).
  void Serialized(Work kind, std::function<void()> work);
  void PostSerialized(Work kind, std::function<void()> work);
  // A listing of the tree's selection as it is now, whenever the listing gets to run.
  std::function<void()> ListingOfSelection();
  // Scrolls the grid to the listed messages.
  void ShowListedRows();
  // The grid's columns share its width, the last taking what is left; once the user has sized a
  // column, a new width keeps their proportions.
  void ShareColumns(int oldWidth, int newWidth);
  // The last column takes what the others leave of the grid's width.
  void FillLastColumn();
  void OnTreeSelectionChanged();
  void OnGridCurrentRowChanged(int modelRow);
  QPoint PopupPoint(const QPoint& gridPos) const;
  // The grid and the view, whose paging keys page through the shown message.
  std::vector<QObject*> PagedWidgets() const;
  // Space, Page Down, Page Up, Shift+Space: a page of the shown message; false for other keys.
  bool PageShownMessage(QKeyEvent* key);

  Notifier& notifier_;
  Pauses& pauses_;
  std::unique_ptr<FolderView> folderView_;
  MessageListModel* model_;
  // Outlives the worker that calls it.
  std::unique_ptr<CertificateAsker> certificateAsker_;
  std::unique_ptr<TransferWorker> transferWorker_;
  TFormEditMessage* editor_ = nullptr;
  TFormConnect* connect_ = nullptr;
  TFormMoveCopyMess* chooser_ = nullptr;
  // Modal unless a test sets them.
  std::function<int(TFormProperties&)> boxDialogRunner_ = ExecDialog;
  YesNoRunner boxDeleteRunner_ = AskYesNo;
  FolderBrowser boxFolderBrowser_ = BrowseBoxFolder;
  QIcon folderIcon_;

  bool busy_ = false;
  std::deque<std::pair<Work, std::function<void()>>> pending_;
  bool treeSelectionChangedSincePress_ = false;
  bool gridRowChangedSincePress_ = false;
  bool restoringGridSelection_ = false;
  bool sizingColumns_ = false;
  bool userSizedColumns_ = false;
};

// The application-wide windows of the running client (null in tests).
extern TMainForm* MainForm;
extern TFormEditMessage* FormEditMessage;
extern TFormConnect* FormConnect;
extern TFormMoveCopyMess* FormMoveCopyMess;

}  // namespace wf
