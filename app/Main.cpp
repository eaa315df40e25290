#include "app/Main.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include "platform/FileLayer.h"

#include "boxes/FolderTree.h"
#include "boxes/ui/CreateBoxFlow.h"
#include "boxes/ui/EditBoxFlow.h"
#include "boxes/ui/FolderTreeView.h"
#include "boxes/ui/Properties.h"

#include "store/Compose.h"
#include "store/ui/AttachmentBar.h"
#include "store/ui/FormEditMessageUnit.h"
#include "store/ui/FormMoveCopyMessUnit.h"
#include "store/ui/MessageListModel.h"
#include "store/ui/SafeHtmlView.h"

#include "transfer/TransferWorker.h"
#include "transfer/ui/CertificateDialog.h"
#include "transfer/ui/FormConnectUnit.h"

#include "app/About.h"
#include "app/FormSplashUnit.h"
#include "app/Resources.h"
#include "app/UiThread.h"

namespace wf {

TMainForm* MainForm = nullptr;
TFormEditMessage* FormEditMessage = nullptr;
TFormConnect* FormConnect = nullptr;
TFormMoveCopyMess* FormMoveCopyMess = nullptr;

namespace {

constexpr int kStartPauseMs = 1000;
constexpr int kNarrowestColumn = 40;
// The most of one header text the header line shows.
constexpr size_t kHeaderMostBytes = 4096;

// Serves the window while a listing's file is read on a thread of its own: each batch of rows
// goes into the grid as it comes, and what the user chooses meanwhile waits in the window's queue
// of work until the listing has ended.
class WindowListingWaiter final : public QObject, public ListingWaiter {
 public:
  explicit WindowListingWaiter(QObject* parent) : QObject(parent) {}

  void Wake() override {
    QMetaObject::invokeMethod(
        this, [this] { TakeMore(); }, Qt::QueuedConnection);
  }

  void Serve(ListingFeed& feed) override {
    if (!feed.Take()) return;
    QEventLoop loop;
    ListingFeed* outerFeed = std::exchange(feed_, &feed);
    QEventLoop* outerLoop = std::exchange(loop_, &loop);
    const int code = loop.exec();
    feed_ = outerFeed;
    loop_ = outerLoop;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    // The application is ending (every loop was told to quit): the listing is dropped.
    if (code != kEnded) feed.Stop();
  }

 private:
  static constexpr int kEnded = 1;

  // Also inside a message box that another thread shows meanwhile, so the rows keep coming.
  void TakeMore() {
    if (feed_ == nullptr) return;
    bool more = false;
    try {
      more = feed_->Take();
    } catch (...) {
      // Thrown again out of Serve, where the listing's caller sees it; never through the loop.
      failure_ = std::current_exception();
    }
    if (more) return;
    feed_ = nullptr;
    loop_->exit(kEnded);
  }

  ListingFeed* feed_ = nullptr;
  QEventLoop* loop_ = nullptr;
  std::exception_ptr failure_;
};

}  // namespace

TMainForm::TMainForm(Notifier& notifier, Pauses& pauses)
    : boxesManager(std::make_unique<TBoxesManager>()),
      workingFolder(GetCurrentDir()),
      notifier_(notifier),
      pauses_(pauses) {
  InitAppResources();
  folderIcon_ = FolderIcon();
  folderView_ =
      std::make_unique<FolderView>(*boxesManager, *this, notifier_, pauses_, workingFolder);
  folderView_->SetListingWaiter(new WindowListingWaiter(this));
  BuildControls();
  BuildMenus();
  FormCreate();
}

TMainForm::~TMainForm() {
  ShutdownTransfers();
  // Its maker deletes the connection window, not this one.
  if (connect_ != nullptr) connect_->SetOwnerWindow(nullptr);
  // The children outlive this part of the object: nothing of theirs may call back into it.
  treeView->viewport()->removeEventFilter(this);
  sgMessages->viewport()->removeEventFilter(this);
  for (QObject* paged : PagedWidgets()) paged->removeEventFilter(this);
  treeView->disconnect(this);
  sgMessages->selectionModel()->disconnect(this);
  // The grid's model reads the listing: let the view drop it before the listing goes.
  sgMessages->setModel(nullptr);
}

void TMainForm::BuildControls() {
  setWindowTitle("Wrenfield");
  resize(642, 479);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  treeView = new QTreeWidget;
  treeView->setObjectName("treeView");
  treeView->setHeaderHidden(true);
  treeView->setColumnCount(1);
  treeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  treeView->setSelectionMode(QAbstractItemView::SingleSelection);
  treeView->setIndentation(19);
  treeView->setIconSize(QSize(16, 16));
  treeView->setAttribute(Qt::WA_Hover);
  treeView->setMouseTracking(true);
  // The selection names the listed folder: keep it drawn as strongly when the tree has no focus.
  QPalette treePalette = treeView->palette();
  for (auto role : {QPalette::Highlight, QPalette::HighlightedText}) {
    treePalette.setColor(QPalette::Inactive, role, treePalette.color(QPalette::Active, role));
  }
  treeView->setPalette(treePalette);
  treeView->viewport()->installEventFilter(this);
  connect(treeView, &QTreeWidget::itemSelectionChanged, this, &TMainForm::OnTreeSelectionChanged);

  model_ = new MessageListModel(*folderView_, this);
  sgMessages = new QTableView;
  sgMessages->setObjectName("sgMessages");
  sgMessages->setModel(model_);
  sgMessages->setSelectionBehavior(QAbstractItemView::SelectRows);
  sgMessages->setSelectionMode(QAbstractItemView::SingleSelection);
  sgMessages->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgMessages->setShowGrid(true);
  sgMessages->setWordWrap(false);
  // Tab leaves the grid for the next control instead of walking its cells.
  sgMessages->setTabKeyNavigation(false);
  sgMessages->verticalHeader()->hide();
  sgMessages->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  sgMessages->verticalHeader()->setDefaultSectionSize(20);
  sgMessages->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  sgMessages->horizontalHeader()->setDefaultSectionSize(150);
  sgMessages->horizontalHeader()->setHighlightSections(false);
  connect(sgMessages->horizontalHeader(), &QHeaderView::sectionResized, this,
          [this](int column, int, int) {
            if (sizingColumns_ || column >= model_->columnCount() - 1) return;
            userSizedColumns_ = true;
            FillLastColumn();
          });
  sgMessages->viewport()->installEventFilter(this);
  connect(sgMessages->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current, const QModelIndex&) {
            OnGridCurrentRowChanged(current.isValid() ? current.row() : -1);
          });

  cppWebBrowser = new SafeHtmlView;
  cppWebBrowser->setObjectName("cppWebBrowser");
  cppWebBrowser->setFocusPolicy(Qt::StrongFocus);
  // Paging keys page through the shown message from the grid and from the view in either form.
  for (QObject* paged : PagedWidgets()) paged->installEventFilter(this);

  // The Delete key in the grid gives the grid's Delete, whatever the "Message" menu shows.
  auto* deleteKey = new QAction(sgMessages);
  deleteKey->setObjectName("actionDelKey");
  deleteKey->setShortcut(QKeySequence(Qt::Key_Delete));
  deleteKey->setShortcutContext(Qt::WidgetShortcut);
  sgMessages->addAction(deleteKey);
  connect(deleteKey, &QAction::triggered, this, [this] { actionDelMess->trigger(); });

  auto* top = new QSplitter(Qt::Horizontal);
  top->addWidget(treeView);
  top->addWidget(sgMessages);
  top->setStretchFactor(0, 0);
  top->setStretchFactor(1, 1);
  top->setSizes({233, 377});
  lblMessageHeader = new QLabel;
  lblMessageHeader->setObjectName("lblMessageHeader");
  lblMessageHeader->setTextFormat(Qt::PlainText);
  lblMessageHeader->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblMessageHeader->setFocusPolicy(Qt::NoFocus);
  lblMessageHeader->setWordWrap(true);
  // A long word is cut at the edge instead of widening the window.
  lblMessageHeader->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  lblMessageHeader->setContentsMargins(4, 2, 4, 2);
  lblMessageHeader->hide();
  auto* shown = new QWidget;
  auto* shownLayout = new QVBoxLayout(shown);
  shownLayout->setContentsMargins(0, 0, 0, 0);
  shownLayout->setSpacing(0);
  shownLayout->addWidget(lblMessageHeader);
  shownLayout->addWidget(cppWebBrowser, 1);
  // The shown message's attachments, on a line under it.
  attachmentBar = new AttachmentBar(notifier_);
  shownLayout->addWidget(attachmentBar);

  auto* whole = new QSplitter(Qt::Vertical);
  whole->addWidget(top);
  whole->addWidget(shown);
  whole->setStretchFactor(0, 0);
  whole->setStretchFactor(1, 1);
  whole->setSizes({193, 209});
  setCentralWidget(whole);
  setTabOrder(treeView, sgMessages);
  setTabOrder(sgMessages, cppWebBrowser);

  statusBar = new QStatusBar;
  statusBar->setObjectName("statusBar");
  statusBar->setSizeGripEnabled(true);
  statusPanel = new QLabel("Ready");
  statusBar->addWidget(statusPanel, 1);
  setStatusBar(statusBar);
}

void TMainForm::BuildMenus() {
  auto makeAction = [this](const char* name, const QString& text) {
    auto* action = new QAction(text, this);
    action->setObjectName(name);
    return action;
  };

  actionTreeClick = makeAction("actionTreeClick", "actionTreeClick");
  actionGetMess = makeAction("actionGetMess", "Get new messages");
  actionDelMess = makeAction("actionDelMess", "Delete");
  actionMoveMess = makeAction("actionMoveMess", "Move");
  actionCopyMess = makeAction("actionCopyMess", "Copy");
  actionSendMess = makeAction("actionSendMess", "Send message");
  connect(actionTreeClick, &QAction::triggered, this, &TMainForm::actionTreeClickExecute);
  connect(actionGetMess, &QAction::triggered, this, &TMainForm::actionGetMessExecute);
  connect(actionDelMess, &QAction::triggered, this, &TMainForm::actionDelMessExecute);
  connect(actionMoveMess, &QAction::triggered, this, &TMainForm::actionMoveMessExecute);
  connect(actionCopyMess, &QAction::triggered, this, &TMainForm::actionCopyMessExecute);
  connect(actionSendMess, &QAction::triggered, this, &TMainForm::actionSendMessExecute);

  mainMenu = new QMenuBar;
  mainMenu->setObjectName("mainMenu");
  setMenuBar(mainMenu);

  // '&' marks each caption's mnemonic (Alt+F opens "File"); the menus show it underlined.
  QMenu* file = mainMenu->addMenu("&File");
  miWriteMess = file->addAction("&Write a new message");
  miWriteMess->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  file->addSeparator();
  miExit = file->addAction("E&xit");

  QMenu* box = mainMenu->addMenu("&Box");
  miCreateBox = box->addAction("&Create a new box...");
  miOpenBoxFolder = box->addAction("&Open a box folder...");
  miDeleteBox = box->addAction("&Delete the box");
  box->addSeparator();
  miGetMessages = box->addAction("&Get new messages");
  miGetMessages->setShortcut(QKeySequence(Qt::Key_F5));
  miSendMess = box->addAction("&Send message");
  miSendMess->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
  box->addSeparator();
  miBoxProperties = box->addAction("&Properties of the box...");
  miDeleteBox->setEnabled(false);
  miBoxProperties->setEnabled(false);
  connect(box, &QMenu::aboutToShow, this, &TMainForm::UpdateBoxItems);

  // The "Message" items are enabled one by one by the viewer and the listing, so they are items
  // of their own that trigger the actions, never the actions themselves.
  QMenu* message = mainMenu->addMenu("&Message");
  miMessMove = message->addAction("&Move");
  miMessCopy = message->addAction("&Copy");
  miMessDelete = message->addAction("&Delete");
  for (QAction* item : {miMessMove, miMessCopy, miMessDelete}) item->setEnabled(false);

  QMenu* help = mainMenu->addMenu("&Help");
  miAbout = help->addAction("&About...");

  pmForSG = new QMenu(this);
  pmForSG->setObjectName("pmForSG");
  pmiMove = pmForSG->addAction("&Move");
  pmiCopy = pmForSG->addAction("&Copy");
  pmiDelete = pmForSG->addAction("&Delete");

  miWriteMess->setObjectName("miWriteMess");
  miExit->setObjectName("miExit");
  miCreateBox->setObjectName("miCreateBox");
  miOpenBoxFolder->setObjectName("miOpenBoxFolder");
  miDeleteBox->setObjectName("miDeleteBox");
  miGetMessages->setObjectName("miGetMessages");
  miSendMess->setObjectName("miSendMess");
  miBoxProperties->setObjectName("miBoxProperties");
  miMessMove->setObjectName("miMessMove");
  miMessCopy->setObjectName("miMessCopy");
  miMessDelete->setObjectName("miMessDelete");
  miAbout->setObjectName("miAbout");
  pmiMove->setObjectName("pmiMove");
  pmiCopy->setObjectName("pmiCopy");
  pmiDelete->setObjectName("pmiDelete");

  connect(miWriteMess, &QAction::triggered, this, &TMainForm::miWriteMessClick);
  connect(miExit, &QAction::triggered, this, &TMainForm::miExitClick);
  connect(miCreateBox, &QAction::triggered, this, &TMainForm::miCreateBoxClick);
  connect(miOpenBoxFolder, &QAction::triggered, this, &TMainForm::miOpenBoxFolderClick);
  connect(miDeleteBox, &QAction::triggered, this, &TMainForm::miDeleteBoxClick);
  connect(miBoxProperties, &QAction::triggered, this, &TMainForm::miBoxPropertiesClick);
  connect(miGetMessages, &QAction::triggered, this, &TMainForm::actionGetMessExecute);
  connect(miSendMess, &QAction::triggered, actionSendMess, &QAction::trigger);
  connect(miMessMove, &QAction::triggered, actionMoveMess, &QAction::trigger);
  connect(miMessCopy, &QAction::triggered, actionCopyMess, &QAction::trigger);
  connect(miMessDelete, &QAction::triggered, actionDelMess, &QAction::trigger);
  connect(pmiMove, &QAction::triggered, actionMoveMess, &QAction::trigger);
  connect(pmiCopy, &QAction::triggered, actionCopyMess, &QAction::trigger);
  connect(pmiDelete, &QAction::triggered, actionDelMess, &QAction::trigger);
  connect(miAbout, &QAction::triggered, this, &TMainForm::miAboutClick);
}

void TMainForm::FormCreate() {
  auto* splash = new TformSplash();
  splash->show();
  splash->repaint();

  // The grid's header texts ("from", "to", "subject", "created") are its model's header row.

  std::vector<SettingsEntry> entries;
  switch (ReadSettingsFile(entries)) {
    case SettingsReadResult::Unreadable:
      ShowError(notifier_, "Internal error: unable to open config file  ");
      break;
    case SettingsReadResult::Read:
      for (const SettingsEntry& entry : entries) {
        boxesManager->AddBoxFromSettings(entry.record, entry.flag);
      }
      ShowBoxesInTree();
      treeView->expandAll();
      break;
    case SettingsReadResult::Missing:
      break;
  }
  UpdateBoxItems();

  setWindowState(windowState() | Qt::WindowMaximized);
  pauses_.Pause(kStartPauseMs);
  splash->deleteLater();
  show();
}

void TMainForm::ShowBoxesInTree() {
  ShowFolderTree(treeView, FolderTreeNodes(*boxesManager), folderIcon_);
}

bool TMainForm::HasSelectedNode() { return !treeView->selectedItems().isEmpty(); }

int TMainForm::SelectedNodeIndex() { return wf::SelectedNodeIndex(treeView); }

void TMainForm::MessagesReset() {
  // The listing never moves the grid's selection: keep the selected row through the reset
  // without showing it again.
  const QModelIndexList selected = sgMessages->selectionModel()->selectedRows();
  const int row = selected.isEmpty() ? -1 : selected.front().row();
  restoringGridSelection_ = true;
  model_->Reset();
  if (row >= 0 && row < model_->rowCount()) {
    sgMessages->selectionModel()->setCurrentIndex(
        model_->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  restoringGridSelection_ = false;
  ShowListedRows();
}

void TMainForm::ShowListedRows() {
  // The grid keeps its rows and the place it was scrolled to, which can lie below every row of a
  // short folder: bring the folder's own rows into view, the newest one in a long folder. From
  // the top, the last message comes to the bottom edge, never under the empty rows.
  // The reset lays the rows out later; the scroll range must know them now.
  sgMessages->doItemsLayout();
  sgMessages->scrollToTop();
  const int listed = static_cast<int>(folderView_->messageList().size());
  if (listed > 0) {
    sgMessages->scrollTo(model_->index(listed - 1, 0), QAbstractItemView::EnsureVisible);
  }
}

int TMainForm::SelectedGridRow() {
  const QModelIndexList rows = sgMessages->selectionModel()->selectedRows();
  if (rows.isEmpty()) {
    // No row holds the selection: a row below every listed message, so that no command acts.
    return folderView_->GridRowCount();
  }
  int top = rows.front().row();
  for (const QModelIndex& index : rows) top = std::min(top, index.row());
  return top + 1;
}

void TMainForm::ShowAttachments(const std::string& folder,
                                const std::vector<AttachmentFile>& files) {
  attachmentBar->Show(folder, files);
}

void TMainForm::Navigate(const std::string& path) {
  cppWebBrowser->Navigate(QString::fromUtf8(path));
}

void TMainForm::SetMessageItemsEnabled(bool enabled) {
  miMessDelete->setEnabled(enabled);
  miMessCopy->setEnabled(enabled);
  miMessMove->setEnabled(enabled);
}

void TMainForm::ShowMessageHeader(std::string_view from, std::string_view to, std::string_view date,
                                  std::string_view subject) {
  // Bytes that are not UTF-8 show as replacement characters, as in the grid; a text longer than
  // any real header is cut, so that no record can hold up the layout.
  auto field = [](const char* name, std::string_view text) {
    const bool cut = text.size() > kHeaderMostBytes;
    if (cut) {
      size_t end = kHeaderMostBytes;
      while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      text = text.substr(0, end);
    }
    QString line = QString::fromLatin1(name) +
                   QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (cut) line += QChar(0x2026);
    return line;
  };
  lblMessageHeader->setText(field("From: ", from) + '\n' + field("To: ", to) + '\n' +
                            field("Date: ", date) + '\n' + field("Subject: ", subject));
  lblMessageHeader->show();
}

void TMainForm::ClearMessageHeader() {
  lblMessageHeader->clear();
  lblMessageHeader->hide();
}

void TMainForm::ShareColumns(int oldWidth, int newWidth) {
  const int columns = model_->columnCount();
  if (newWidth <= 0 || columns < 2) return;
  QHeaderView* header = sgMessages->horizontalHeader();
  sizingColumns_ = true;
  for (int column = 0; column < columns - 1; ++column) {
    int width = newWidth / columns;
    if (userSizedColumns_ && oldWidth > 0) {
      width = static_cast<int>(static_cast<long long>(header->sectionSize(column)) * newWidth /
                               oldWidth);
    }
    header->resizeSection(column, std::max(width, kNarrowestColumn));
  }
  sizingColumns_ = false;
  FillLastColumn();
}

void TMainForm::FillLastColumn() {
  const int last = model_->columnCount() - 1;
  if (last < 1) return;
  QHeaderView* header = sgMessages->horizontalHeader();
  int used = 0;
  for (int column = 0; column < last; ++column) used += header->sectionSize(column);
  sizingColumns_ = true;
  header->resizeSection(last, std::max(sgMessages->viewport()->width() - used, kNarrowestColumn));
  sizingColumns_ = false;
}

void TMainForm::AttachWindows(TFormEditMessage* editor, TFormConnect* connect,
                              TFormMoveCopyMess* chooser) {
  editor_ = editor;
  connect_ = connect;
  chooser_ = chooser;
  if (chooser_ != nullptr) chooser_->setFolderIcon(folderIcon_);
  if (editor_ != nullptr) {
    QObject::connect(editor_, &TFormEditMessage::sendRequested, this, &TMainForm::SendBoxOutbox);
  }
  if (connect_ != nullptr && !transferWorker_) {
    transferWorker_ = std::make_unique<TransferWorker>(*connect_, notifier_, pauses_, [this] {
      // From the transfer thread: list the folder again on the window's thread, and wait.
      RunOnUiThreadAndWait([this] { Serialized(Work::List, ListingOfSelection()); });
    });
    certificateAsker_ = std::make_unique<QtCertificateAsker>(RunOnUiThreadAndWait);
    transferWorker_->SetCertificateAsker(certificateAsker_.get());
    // A child window of this one: a click here never puts it behind.
    connect_->SetOwnerWindow(this);
    TransferWorker* worker = transferWorker_.get();
    connect_->SetCancelHandler([worker] { worker->Cancel(); });
  }
}

void TMainForm::ShutdownTransfers() {
  if (!transferWorker_) return;
  // The worker may wait for this thread (a message box, a listing): release it before joining.
  CloseUiThreadCalls();
  if (connect_ != nullptr) connect_->SetCancelHandler({});
  transferWorker_.reset();
  ReopenUiThreadCalls();
}

void TMainForm::Serialized(Work kind, std::function<void()> work) {
  if (busy_) {
    if (kind != Work::Command && !pending_.empty() && pending_.back().first == kind) {
      pending_.back().second = std::move(work);
    } else {
      pending_.emplace_back(kind, std::move(work));
    }
    // A newer listing makes the one being read moot, unless a command waits to act on it; a row
    // waiting to be shown belonged to it.
    if (kind == Work::List && std::none_of(pending_.begin(), pending_.end(), [](const auto& item) {
          return item.first == Work::Command;
        })) {
      if (folderView_->StopListing()) {
        std::erase_if(pending_, [](const auto& item) { return item.first == Work::ShowRow; });
      }
    }
    return;
  }
  struct Busy {
    TMainForm& form;
    explicit Busy(TMainForm& f) : form(f) { form.busy_ = true; }
    // Only a handler that threw leaves work behind: it runs next, after the exception's
    // message box, instead of never.
    ~Busy() {
      form.busy_ = false;
      for (auto& [kind, work] : form.pending_) form.PostSerialized(kind, std::move(work));
      form.pending_.clear();
    }
  } busy(*this);
  work();
  while (!pending_.empty()) {
    std::function<void()> next = std::move(pending_.front().second);
    pending_.pop_front();
    next();
  }
}

std::function<void()> TMainForm::ListingOfSelection() {
  const bool hasSelection = HasSelectedNode();
  const int index = hasSelection ? SelectedNodeIndex() : -1;
  return [this, hasSelection, index] { folderView_->ListSelection(hasSelection, index); };
}

void TMainForm::PostSerialized(Work kind, std::function<void()> work) {
  QMetaObject::invokeMethod(
      this, [this, kind, work = std::move(work)]() mutable { Serialized(kind, std::move(work)); },
      Qt::QueuedConnection);
}

void TMainForm::OnTreeSelectionChanged() {
  treeSelectionChangedSincePress_ = true;
  // A new selection, by keyboard or mouse, lists what it names, as a click does.
  PostSerialized(Work::List, ListingOfSelection());
}

void TMainForm::OnGridCurrentRowChanged(int modelRow) {
  gridRowChangedSincePress_ = true;
  if (restoringGridSelection_ || modelRow < 0) return;
  PostSerialized(Work::ShowRow,
                 [this, modelRow] { folderView_->sgMessagesSelectCell(modelRow + 1); });
}

std::vector<QObject*> TMainForm::PagedWidgets() const {
  std::vector<QObject*> widgets{sgMessages, cppWebBrowser};
  // The plain view the HTML view lays over itself for a page too costly to lay out.
  if (auto* text = cppWebBrowser->findChild<QPlainTextEdit*>()) widgets.push_back(text);
  return widgets;
}

bool TMainForm::PageShownMessage(QKeyEvent* key) {
  const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
  QAbstractSlider::SliderAction step = QAbstractSlider::SliderNoAction;
  if (mods == Qt::NoModifier && (key->key() == Qt::Key_PageDown || key->key() == Qt::Key_Space)) {
    step = QAbstractSlider::SliderPageStepAdd;
  } else if ((mods == Qt::NoModifier && key->key() == Qt::Key_PageUp) ||
             (mods == Qt::ShiftModifier && key->key() == Qt::Key_Space)) {
    step = QAbstractSlider::SliderPageStepSub;
  }
  if (step == QAbstractSlider::SliderNoAction) return false;
  QScrollBar* bar = cppWebBrowser->ShowsText() ? cppWebBrowser->TextForm()->verticalScrollBar()
                                               : cppWebBrowser->verticalScrollBar();
  bar->triggerAction(step);
  return true;
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == sgMessages->viewport()) {
    auto* resize = static_cast<QResizeEvent*>(event);
    if (resize->size().width() != resize->oldSize().width()) {
      ShareColumns(resize->oldSize().width(), resize->size().width());
    }
    return QMainWindow::eventFilter(watched, event);
  }
  if (event->type() == QEvent::KeyPress) {
    const auto paged = PagedWidgets();
    if (std::find(paged.begin(), paged.end(), watched) != paged.end() &&
        PageShownMessage(static_cast<QKeyEvent*>(event))) {
      return true;
    }
    return QMainWindow::eventFilter(watched, event);
  }
  const bool press = event->type() == QEvent::MouseButtonPress;
  const bool release = event->type() == QEvent::MouseButtonRelease;
  if (!press && !release) return QMainWindow::eventFilter(watched, event);
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (watched == treeView->viewport()) {
    if (press) {
      treeSelectionChangedSincePress_ = false;
      // A press on the empty area keeps the selection, so that the click lists it again.
      if (!treeView->indexAt(mouse->pos()).isValid()) return true;
    } else if (mouse->button() == Qt::LeftButton && !treeSelectionChangedSincePress_) {
      // A click that left the selection as it was lists it again (also on the empty area).
      PostSerialized(Work::List, ListingOfSelection());
    }
  } else if (watched == sgMessages->viewport()) {
    if (press) {
      gridRowChangedSincePress_ = false;
    } else {
      if (mouse->button() == Qt::LeftButton && !gridRowChangedSincePress_) {
        const QModelIndex current = sgMessages->currentIndex();
        if (current.isValid() && current.row() == sgMessages->indexAt(mouse->pos()).row()) {
          const int row = current.row() + 1;
          PostSerialized(Work::ShowRow, [this, row] { folderView_->sgMessagesSelectCell(row); });
        }
      }
      // The grid's viewport lies below its header row; the handler takes grid coordinates.
      sgMessagesMouseUp(mouse->button(), sgMessages->viewport()->mapTo(sgMessages, mouse->pos()));
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

QPoint TMainForm::PopupPoint(const QPoint& gridPos) const {
  return sgMessages->mapToGlobal(gridPos);
}

void TMainForm::sgMessagesMouseUp(Qt::MouseButton button, const QPoint& pos) {
  if (button != Qt::RightButton) return;
  pmForSG->popup(PopupPoint(pos));
}

void TMainForm::actionTreeClickExecute() { Serialized(Work::List, ListingOfSelection()); }

void TMainForm::sgMessagesSelectCell(int row) {
  Serialized(Work::ShowRow, [this, row] { folderView_->sgMessagesSelectCell(row); });
}

// The transfer takes its box when the command runs, so after a listing still to make it active.
void TMainForm::actionGetMessExecute() {
  Serialized(Work::Command, [this] {
    if (transferWorker_) transferWorker_->Request(true, *boxesManager);
  });
}

void TMainForm::actionSendMessExecute() {
  Serialized(Work::Command, [this] {
    if (transferWorker_) transferWorker_->Request(false, *boxesManager);
  });
}

void TMainForm::SendBoxOutbox(const QString& boxFolder) {
  Serialized(Work::Command, [this, folder = boxFolder.toStdString()] {
    if (!transferWorker_) {
      if (editor_ != nullptr) editor_->SendEnded(true);
      return;
    }
    // The editor saved into this box's Outbox, whichever box is active now: send that box.
    const TMailBox* match = nullptr;
    for (int index = 0; index < boxesManager->GetBoxCount() && match == nullptr; ++index) {
      if (boxesManager->GetBoxFolder(index) == folder) match = boxesManager->GetBox(index);
    }
    transferWorker_->Request(false, match, [this](SendOutcome outcome) {
      // From the transfer thread, once the send has told its own failures: the editor learns
      // how its send ended on the window's thread, after whatever handler runs there now.
      PostSerialized(Work::Command, [this, outcome] {
        if (editor_ != nullptr)
          editor_->SendEnded(outcome == SendOutcome::Failed, outcome == SendOutcome::AllSent);
      });
    });
  });
}

void TMainForm::actionDelMessExecute() {
  Serialized(Work::Command, [this] { folderView_->actionDelMessExecute(); });
}

void TMainForm::actionMoveMessExecute() {
  if (chooser_ == nullptr) return;
  Serialized(Work::Command, [this] { folderView_->actionMoveMessExecute(*chooser_); });
}

void TMainForm::actionCopyMessExecute() {
  if (chooser_ == nullptr) return;
  Serialized(Work::Command, [this] { folderView_->actionCopyMessExecute(*chooser_); });
}

void TMainForm::miWriteMessClick() {
  Serialized(Work::Command, [this] {
    if (editor_ == nullptr) return;
    if (!CanWriteMessage(*boxesManager, notifier_)) return;
    const TMailBox* box = boxesManager->GetActiveBox();
    if (box == nullptr) return;
    editor_->OpenFor(boxesManager->GetActiveBoxFolder(), box->GetName(), box->GetEmail());
  });
}

void TMainForm::miCreateBoxClick() {
  Serialized(Work::Command, [this] {
    auto addBoxToTree = [this](const std::string&) { ShowBoxesInTree(); };
    wf::miCreateBoxClick(*boxesManager, notifier_, workingFolder, this, addBoxToTree,
                         boxDialogRunner_, boxDeleteRunner_);
    UpdateBoxItems();
  });
}

void TMainForm::miOpenBoxFolderClick() {
  Serialized(Work::Command, [this] {
    auto addBoxToTree = [this](const std::string&) { ShowBoxesInTree(); };
    wf::miOpenBoxFolderClick(*boxesManager, notifier_, workingFolder, this, addBoxToTree,
                             boxFolderBrowser_, boxDialogRunner_);
    UpdateBoxItems();
  });
}

void TMainForm::miBoxPropertiesClick() {
  Serialized(Work::Command, [this] {
    wf::miBoxPropertiesClick(*boxesManager, notifier_, workingFolder, this, boxDialogRunner_);
  });
}

void TMainForm::miDeleteBoxClick() {
  Serialized(Work::Command, [this] {
    auto hideBoxNode = [this](int) { ShowBoxesInTree(); };
    if (wf::miDeleteBoxClick(*boxesManager, notifier_, workingFolder, this, hideBoxNode,
                             boxDeleteRunner_)) {
      // The grid may show a folder of the removed box: list the tree's selection again.
      folderView_->actionTreeClickExecute();
    }
    UpdateBoxItems();
  });
}

void TMainForm::UpdateBoxItems() {
  const bool active = boxesManager->GetActiveBox() != nullptr;
  miDeleteBox->setEnabled(active);
  miBoxProperties->setEnabled(active);
}

void TMainForm::miAboutClick() {
  Serialized(Work::Command, [this] {
    auto* about = new TformAbout(this);
    about->exec();
  });
}

void TMainForm::miExitClick() { close(); }

void TMainForm::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TMainForm::FormClose() {
  // However the window was closed, the client ends, also while the editor is open.
  QApplication::quit();
}

}  // namespace wf
