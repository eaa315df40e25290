#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QToolTip>
#include <QWindow>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"
#include "platform/Pauses.h"

#include "boxes/ui/Properties.h"

#include "store/WfMessage.h"
#include "store/ui/FormEditMessageUnit.h"
#include "store/ui/FormMoveCopyMessUnit.h"
#include "store/ui/MessageListModel.h"
#include "store/ui/SafeHtmlView.h"

#include "transfer/TransferWorker.h"
#include "transfer/ui/FormConnectUnit.h"

#include "app/Application.h"
#include "app/Main.h"

#include "tests/app/WindowSteps.h"
#include "tests/support/FakePop3.h"
#include "tests/support/QtApp.h"
#include "tests/support/Recorders.h"
#include "tests/support/TempDir.h"

namespace wf {
namespace {

using test::ClickGridRow;
using test::Shown;

// Runs a hook inside the first pause taken after it was set: a stand-in for an event that the
// user interface serves while a handler waits.
class HookPauses final : public Pauses {
 public:
  void Pause(int) override {
    if (!hook) return;
    auto run = std::move(hook);
    hook = nullptr;
    run();
  }
  std::function<void()> hook;
};

std::string BoxRecord(const std::string& name, const std::string& path) {
  return name + "\n" + name + "@example.test\npw\n127.0.0.1\n127.0.0.1\nn\n" + path + "\n\n\n";
}

std::string Record(const std::string& from, const std::string& subject) {
  return RecordText("id-" + subject, from, "to@example.test", subject, "01.02.2026",
                    "body of " + subject);
}

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureQtApp<TApplication>();
    // Creating a box protects its password with a key in the configuration folder.
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    savedConfig_ = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  // Puts the program's temporary key folder back, so later tests never reach the real home.
  void TearDown() override { setenv("XDG_CONFIG_HOME", savedConfig_.c_str(), 1); }

  std::string BoxFolder(const std::string& name) const { return dir / ("boxes/" + name + "/"); }

  // Boxes whose five folders exist on disk, written to the settings file.
  void WriteBoxes(const std::vector<std::string>& names) {
    std::string settings;
    for (const auto& name : names) {
      settings += BoxRecord(name, dir / "boxes/");
      for (const char* folder : {"Inbox", "Outbox", "Sent", "Trash", "Drafts"}) {
        ASSERT_TRUE(ForceDirectories(BoxFolder(name) + folder));
      }
    }
    test::WriteFileBytes(dir / "config.wfcf", settings);
  }

  void WriteFolder(const std::string& box, const std::string& folder, const std::string& bytes) {
    test::WriteFileBytes(BoxFolder(box) + folder + "/message.wfmg", bytes);
  }

  std::unique_ptr<TMainForm> MakeForm() { return std::make_unique<TMainForm>(notifier, pauses); }

  static std::vector<std::string> GridColumn(TMainForm& form, int column) {
    std::vector<std::string> texts;
    QAbstractItemModel* model = form.sgMessages->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      const QString text = model->index(row, column).data().toString();
      if (!text.isEmpty()) texts.push_back(text.toStdString());
    }
    return texts;
  }

  static QTreeWidgetItem* Node(TMainForm& form, int box, int folder = -1) {
    QTreeWidgetItem* node = form.treeView->topLevelItem(box);
    return folder < 0 ? node : node->child(folder);
  }

  static void Click(QTreeWidget* tree, QTreeWidgetItem* item) {
    const QPoint at = item != nullptr ? tree->visualItemRect(item).center()
                                      : QPoint(5, tree->viewport()->height() - 3);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
  }

  const bool appReady =
      (test::EnsureQtApp<TApplication>(), true);  // before any widget member of a derived fixture
  test::TempDir dir;
  test::ScopedCwd cwd{dir.path()};
  test::RecordingNotifier notifier;
  HookPauses pauses;
  std::string savedConfig_;
};

// The menu bar as texts: "Menu: item, item, -, item" ("-" for a separator, "(off)" when greyed).
std::vector<std::string> MenuTexts(QMenuBar* bar) {
  std::vector<std::string> menus;
  for (QAction* menuAction : bar->actions()) {
    std::string line = Shown(menuAction->text()) + ":";
    for (QAction* item : menuAction->menu()->actions()) {
      line += ' ';
      line += item->isSeparator() ? std::string("-") : Shown(item->text());
      if (!item->isEnabled()) line += "(off)";
    }
    menus.push_back(line);
  }
  return menus;
}

// The menu bar's mnemonics and keys: "F: W(Ctrl+N) X" (the Alt letter of each menu and item,
// "-" where there is none, and the shortcut the menu shows beside an item).
std::vector<std::string> MenuKeys(QMenuBar* bar) {
  auto letter = [](QAction* action) {
    const QKeySequence key = QKeySequence::mnemonic(action->text());
    return key.isEmpty() ? std::string("-") : key.toString().toStdString().substr(4);
  };
  std::vector<std::string> menus;
  for (QAction* menuAction : bar->actions()) {
    // Appended piece by piece: GCC 12 misreads a literal plus a string as overlapping copies.
    std::string line = letter(menuAction);
    line += ':';
    for (QAction* item : menuAction->menu()->actions()) {
      if (item->isSeparator()) continue;
      line += ' ';
      line += letter(item);
      if (!item->shortcut().isEmpty())
        line.append("(").append(item->shortcut().toString().toStdString()).append(")");
    }
    menus.push_back(line);
  }
  return menus;
}

TEST_F(MainFormTest, StartsWithoutSettingsFileEmptyAndReady) {
  auto form = MakeForm();

  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(form->windowTitle(), "Wrenfield");
  EXPECT_EQ(form->statusPanel->text(), "Ready");
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->windowState() & Qt::WindowMaximized);
  EXPECT_EQ(form->workingFolder, GetCurrentDir());
  EXPECT_EQ(form->treeView->topLevelItemCount(), 0);
  EXPECT_EQ(form->boxesManager->GetActiveIndex(), -1);
  EXPECT_FALSE(form->HasSelectedNode());
  EXPECT_EQ(form->SelectedNodeIndex(), -1);

  QAbstractItemModel* model = form->sgMessages->model();
  std::vector<std::string> headers;
  for (int column = 0; column < model->columnCount(); ++column) {
    headers.push_back(model->headerData(column, Qt::Horizontal).toString().toStdString());
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"from", "to", "subject", "created"}));
  EXPECT_EQ(model->rowCount(), 9);  // the header and nine empty rows
  EXPECT_TRUE(GridColumn(*form, 0).empty());
  EXPECT_EQ(form->sgMessages->horizontalHeader()->defaultSectionSize(), 150);
  EXPECT_EQ(form->sgMessages->verticalHeader()->defaultSectionSize(), 20);
  EXPECT_EQ(form->treeView->indentation(), 19);

  EXPECT_EQ(MenuTexts(form->mainMenu),
            (std::vector<std::string>{
                "File: Write a new message - Exit",
                "Box: Create a new box... Open a box folder... Delete the box(off) - "
                "Get new messages Send message - Properties of the box...(off)",
                "Message: Move(off) Copy(off) Delete(off)", "Help: About..."}));
  EXPECT_EQ(MenuKeys(form->mainMenu),
            (std::vector<std::string>{"F: W(Ctrl+N) X", "B: C O D G(F5) S(Ctrl+Shift+S) P",
                                      "M: M C D", "H: A"}));
  std::vector<std::string> popup;
  for (QAction* item : form->pmForSG->actions()) {
    popup.push_back(Shown(item->text()) + (item->isEnabled() ? "" : "(off)"));
  }
  EXPECT_EQ(popup, (std::vector<std::string>{"Move", "Copy", "Delete"}));
}

TEST_F(MainFormTest, StartsWithThreeBoxesInFileOrderExpandedNothingSelected) {
  WriteBoxes({"Work", "Home", "Lists"});
  auto form = MakeForm();

  EXPECT_TRUE(notifier.notices.empty());
  ASSERT_EQ(form->treeView->topLevelItemCount(), 3);
  const std::vector<std::string> names{"Work", "Home", "Lists"};
  for (int box = 0; box < 3; ++box) {
    QTreeWidgetItem* node = Node(*form, box);
    EXPECT_EQ(node->text(0).toStdString(), names[box]);
    EXPECT_TRUE(node->isExpanded());
    EXPECT_FALSE(node->icon(0).isNull());
    ASSERT_EQ(node->childCount(), 5);
    std::vector<std::string> folders;
    for (int child = 0; child < 5; ++child) {
      folders.push_back(node->child(child)->text(0).toStdString());
      EXPECT_FALSE(node->child(child)->icon(0).isNull());
    }
    EXPECT_EQ(folders, (std::vector<std::string>{"Inbox", "Outbox", "Sent", "Trash", "Drafts"}));
  }
  EXPECT_TRUE(form->treeView->selectedItems().isEmpty());
  EXPECT_EQ(form->SelectedNodeIndex(), -1);
  EXPECT_EQ(form->boxesManager->GetBoxCount(), 3);
  EXPECT_EQ(form->boxesManager->GetActiveIndex(), 0);
  EXPECT_TRUE(GridColumn(*form, 0).empty());
  EXPECT_FALSE(form->miMessDelete->isEnabled());
}

TEST_F(MainFormTest, UnreadableSettingsFileGivesOneErrorAndAnEmptyTree) {
  WriteBoxes({"Work"});
  const std::string before = test::ReadFileBytes(dir / "config.wfcf");
  {
    // Held open by someone else: the client's own open fails.
    File held = File::Open(dir / "config.wfcf", OpenMode::Read);
    ASSERT_TRUE(held.IsOpen());
    auto form = MakeForm();
    EXPECT_EQ(notifier.notices, (std::vector<test::Notice>{test::ErrorBox(
                                    "Internal error: unable to open config file  ")}));
    EXPECT_EQ(form->treeView->topLevelItemCount(), 0);
    EXPECT_EQ(form->boxesManager->GetBoxCount(), 0);
    EXPECT_TRUE(form->isVisible());
  }
  EXPECT_EQ(test::ReadFileBytes(dir / "config.wfcf"), before);
}

TEST_F(MainFormTest, SelectedNodeIndexCountsSixNodesPerBox) {
  WriteBoxes({"A", "B", "C"});
  auto form = MakeForm();
  struct Case {
    int box, folder, index;
  };
  for (const Case& c : std::vector<Case>{
           {0, -1, 0}, {0, 0, 1}, {0, 4, 5}, {1, -1, 6}, {2, -1, 12}, {2, 3, 16}, {2, 4, 17}}) {
    form->treeView->clearSelection();
    Node(*form, c.box, c.folder)->setSelected(true);
    EXPECT_EQ(form->SelectedNodeIndex(), c.index) << c.box << "/" << c.folder;
  }
  // Collapsing never changes an index.
  form->treeView->collapseAll();
  EXPECT_EQ(form->SelectedNodeIndex(), 17);
}

TEST_F(MainFormTest, ClickAndKeyboardListTheSelectedFolder) {
  WriteBoxes({"A", "B"});
  WriteFolder("B", "Inbox", Record("ann@x", "one") + Record("bob@x", "two"));
  WriteFolder("B", "Outbox", Record("me@x", "draft"));
  auto form = MakeForm();

  Click(form->treeView, Node(*form, 1, 0));
  EXPECT_EQ(form->SelectedNodeIndex(), 7);
  EXPECT_EQ(form->boxesManager->GetActiveIndex(), 1);
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"ann@x", "bob@x"}));
  EXPECT_EQ(GridColumn(*form, 2), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(form->folderView().messageList().size(), 2u);

  // The keyboard moves the selection to the Outbox: that folder is listed as a click would.
  form->treeView->setFocus();
  QTest::keyClick(form->treeView, Qt::Key_Down);
  QCoreApplication::processEvents();
  EXPECT_EQ(form->SelectedNodeIndex(), 8);
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"me@x"}));

  // A click on the node already selected lists it again, from the file as it is now.
  WriteFolder("B", "Outbox", Record("me@x", "draft") + Record("me@x", "second"));
  Click(form->treeView, Node(*form, 1, 1));
  EXPECT_EQ(GridColumn(*form, 2), (std::vector<std::string>{"draft", "second"}));
  EXPECT_EQ(form->folderView().messageList().size(), 2u);

  // A box node makes its box active and lists nothing.
  Click(form->treeView, Node(*form, 0));
  EXPECT_EQ(form->boxesManager->GetActiveIndex(), 0);
  EXPECT_TRUE(GridColumn(*form, 0).empty());
  EXPECT_TRUE(notifier.notices.empty());
}

TEST_F(MainFormTest, ClickOnTheEmptyAreaRepeatsTheSelectedNode) {
  WriteBoxes({"A"});
  WriteFolder("A", "Sent", Record("ann@x", "one"));
  auto form = MakeForm();
  form->treeView->collapseAll();
  Node(*form, 0)->setExpanded(true);
  Click(form->treeView, Node(*form, 0, 2));
  ASSERT_EQ(GridColumn(*form, 0).size(), 1u);

  WriteFolder("A", "Sent", Record("ann@x", "one") + Record("bob@x", "two"));
  Click(form->treeView, nullptr);
  EXPECT_EQ(form->SelectedNodeIndex(), 3);
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"ann@x", "bob@x"}));
}

TEST_F(MainFormTest, ClickOnTheTreeWithoutBoxesListsNothingAndSaysNothing) {
  auto form = MakeForm();
  Click(form->treeView, nullptr);
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_EQ(form->boxesManager->GetActiveIndex(), -1);
  EXPECT_FALSE(form->HasSelectedNode());
}

// A listing that waits (its pauses serve events) must not let a second listing run inside it:
// that one would fill the list under the first, which then appends its own rows after them.
TEST_F(MainFormTest, ListingAskedForDuringAPauseRunsAfterTheRunningOne) {
  WriteBoxes({"A"});
  WriteFolder("A", "Inbox", Record("ann@x", "one") + Record("bob@x", "two"));
  auto form = MakeForm();
  Node(*form, 0, 0)->setSelected(true);
  QCoreApplication::processEvents();
  ASSERT_EQ(form->folderView().messageList().size(), 2u);

  int nested = 0;
  pauses.hook = [&] {
    ++nested;
    form->actionTreeClickExecute();
    form->sgMessagesSelectCell(1);
  };
  form->actionTreeClickExecute();
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(form->folderView().messageList().size(), 2u);
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"ann@x", "bob@x"}));
  // The row asked for during the pause was shown after the listing.
  EXPECT_TRUE(form->miMessDelete->isEnabled());
}

// What the user chooses while a listing pauses acts as if the listing had run to its end first,
// as it would if the pause blocked the window: the listing lists the folder that was selected
// when it began, and a click on another folder is listed after it, once.
TEST_F(MainFormTest, ClickDuringAListingsPauseIsListedOnceAfterIt) {
  WriteBoxes({"A"});
  WriteFolder("A", "Trash", Record("tom@x", "binned"));
  WriteFolder("A", "Drafts", Record("ann@x", "one") + "beginofmessagewf\nid\nf\nt\ns\nd\ncut off");
  auto form = MakeForm();
  std::vector<std::vector<std::string>> filled;  // the senders each time the grid was filled
  QObject::connect(form->sgMessages->model(), &QAbstractItemModel::modelReset, form.get(), [&] {
    if (auto senders = GridColumn(*form, 0); !senders.empty()) filled.push_back(senders);
  });

  pauses.hook = [&] { Click(form->treeView, Node(*form, 0, 4)); };
  Click(form->treeView, Node(*form, 0, 3));
  ASSERT_FALSE(pauses.hook) << "the Trash's listing paused";

  EXPECT_EQ(filled, (std::vector<std::vector<std::string>>{{"tom@x"}, {"ann@x"}}));
  EXPECT_EQ(notifier.notices,
            (std::vector<test::Notice>{test::ErrorBox("The message file is corrupted  ")}));
  EXPECT_EQ(form->folderView().ListedFolderDirectory(), BoxFolder("A") + "Drafts");
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"ann@x"}));
}

TEST_F(MainFormTest, WriteMessageChosenWhileAClickIsListedOpensOnTheClickedBox) {
  TFormEditMessage editor(notifier);
  WriteBoxes({"A", "B"});
  auto form = MakeForm();
  form->AttachWindows(&editor, nullptr, nullptr);
  pauses.hook = [&] { form->miWriteMess->trigger(); };
  Click(form->treeView, Node(*form, 1, 0));
  ASSERT_FALSE(pauses.hook);
  EXPECT_TRUE(editor.isVisible());
  EXPECT_EQ(editor.GetBoxFolder(), BoxFolder("B"));
  editor.hide();
}

TEST_F(MainFormTest, SelectingARowShowsItAndTheListingKeepsTheRowSelected) {
  WriteBoxes({"A"});
  WriteFolder("A", "Inbox", Record("ann@x", "one") + Record("bob@x", "two"));
  auto form = MakeForm();
  Click(form->treeView, Node(*form, 0, 0));

  ClickGridRow(*form, 1);
  EXPECT_EQ(form->SelectedGridRow(), 2);
  EXPECT_TRUE(form->miMessDelete->isEnabled());
  EXPECT_TRUE(form->miMessCopy->isEnabled());
  EXPECT_TRUE(form->miMessMove->isEnabled());
  EXPECT_TRUE(test::ReadFileBytes(BoxFolder("A") + "Inbox/html1.tmp").find("body of two") !=
              std::string::npos);

  // Listing again keeps the row selected, blanks the view and greys the items.
  form->actionTreeClickExecute();
  EXPECT_EQ(form->SelectedGridRow(), 2);
  EXPECT_FALSE(form->miMessDelete->isEnabled());

  // A click on the row that is still selected shows it again.
  ClickGridRow(*form, 1);
  EXPECT_TRUE(form->miMessDelete->isEnabled());

  // The keyboard moves to the first row, which is shown as a click would.
  ClickGridRow(*form, 4);
  EXPECT_FALSE(form->miMessDelete->isEnabled());
  form->sgMessages->setFocus();
  QTest::keyClick(form->sgMessages, Qt::Key_Home, Qt::ControlModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(form->SelectedGridRow(), 1);
  EXPECT_TRUE(form->miMessDelete->isEnabled());
  EXPECT_TRUE(test::ReadFileBytes(BoxFolder("A") + "Inbox/html1.tmp").find("body of one") !=
              std::string::npos);

  // An empty row holds no message.
  ClickGridRow(*form, 5);
  EXPECT_EQ(form->SelectedGridRow(), 6);
  EXPECT_FALSE(form->miMessDelete->isEnabled());
  EXPECT_TRUE(notifier.notices.empty());
}

// The grid keeps its rows and its selection from folder to folder; what it shows after a listing
// is the listed folder's own messages, the newest of a long one, never only empty rows.
TEST_F(MainFormTest, AListingScrollsTheGridToTheFoldersOwnMessages) {
  WriteBoxes({"A"});
  std::string inbox;
  for (int i = 0; i < 70; ++i) inbox += Record("ann@x", "in" + std::to_string(i));
  WriteFolder("A", "Inbox", inbox);
  WriteFolder("A", "Sent", Record("me@x", "sent"));
  auto form = MakeForm();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  QTableView* grid = form->sgMessages;
  const QRect viewport = grid->viewport()->rect();
  auto rowRect = [&](int modelRow) { return grid->visualRect(grid->model()->index(modelRow, 0)); };
  ASSERT_LT(viewport.height(), 40 * 20) << "the grid must be shorter than the long folder";

  Click(form->treeView, Node(*form, 0, 0));
  ASSERT_EQ(form->folderView().messageList().size(), 70u);
  EXPECT_TRUE(viewport.contains(rowRect(69))) << "the newest message";
  EXPECT_GT(grid->rowAt(0), 0) << "scrolled down to it";
  EXPECT_GE(rowRect(70).top(), rowRect(69).bottom()) << "no empty row in front of it";

  // A row low in the long folder is selected, then the one-message folder is listed.
  grid->scrollToBottom();
  ClickGridRow(*form, grid->rowAt(viewport.height() / 2));
  const int selected = form->SelectedGridRow();
  ASSERT_GT(selected, 40);
  Click(form->treeView, Node(*form, 0, 2));
  ASSERT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"me@x"}));
  EXPECT_TRUE(rowRect(0).intersects(viewport)) << "the folder's one message is in view";
  EXPECT_EQ(grid->rowAt(0), 0);
  EXPECT_EQ(form->SelectedGridRow(), selected) << "the selection is not moved";
  EXPECT_FALSE(form->miMessDelete->isEnabled());

  // Back to the long folder from the top: its newest message again.
  grid->scrollToTop();
  Click(form->treeView, Node(*form, 0, 0));
  EXPECT_TRUE(viewport.contains(rowRect(69)));
  EXPECT_TRUE(notifier.notices.empty());
}

// Above the view the shown message's header texts stand in full; the blank page clears them.
TEST_F(MainFormTest, TheHeaderLineShowsTheShownRecordsTextsAndTheListingClearsIt) {
  const std::string to =
      "one@example.test, two@example.test, three@example.test, "
      "four@example.test, five@example.test";
  const std::string date = "Fri, 20 Apr 2001 19:31:07 +0200";
  WriteBoxes({"A"});
  WriteFolder("A", "Inbox",
              Record("ann@x", "one") +
                  RecordText("id-2", "Bob <bob@x>", to, "Re: <b>a</b> &  b", date, "body"));
  auto form = MakeForm();
  QLabel* header = form->lblMessageHeader;
  Click(form->treeView, Node(*form, 0, 0));
  EXPECT_TRUE(header->text().isEmpty());
  EXPECT_FALSE(header->isVisible());

  ClickGridRow(*form, 1);
  EXPECT_EQ(header->text().toStdString(),
            "From: Bob <bob@x>\nTo: " + to + "\nDate: " + date + "\nSubject: Re: <b>a</b> &  b");
  EXPECT_TRUE(header->isVisible());
  EXPECT_EQ(header->textFormat(), Qt::PlainText);
  EXPECT_TRUE(header->textInteractionFlags() & Qt::TextSelectableByMouse);

  ClickGridRow(*form, 0);
  EXPECT_EQ(header->text().toStdString().rfind("From: ann@x\nTo: to@example.test\n", 0), 0u);

  // An empty row shows the blank page, and so does every listing.
  ClickGridRow(*form, 4);
  EXPECT_TRUE(header->text().isEmpty());
  ClickGridRow(*form, 1);
  ASSERT_FALSE(header->text().isEmpty());
  form->actionTreeClickExecute();
  EXPECT_TRUE(header->text().isEmpty());
  EXPECT_FALSE(header->isVisible());

  // A text far longer than any real header is cut, on a character's edge, and says so.
  std::string huge;
  while (huge.size() < 300000) huge += "\xc3\xa9t\xc3\xa9 ";
  WriteFolder("A", "Inbox", RecordText("id", huge, "to@x", huge, "d", "body"));
  form->actionTreeClickExecute();
  ClickGridRow(*form, 0);
  const QString text = header->text();
  EXPECT_LT(text.size(), 2 * 4096 + 100);
  EXPECT_FALSE(text.contains(QChar::ReplacementCharacter));
  EXPECT_TRUE(text.startsWith(QString::fromUtf8("From: \xc3\xa9t\xc3\xa9 ")));
  EXPECT_TRUE(text.endsWith(QChar(0x2026)));
  EXPECT_TRUE(notifier.notices.empty());
}

// The grid's columns fill its width, and a cell cut short shows its whole text, as written, when
// pointed at.
TEST_F(MainFormTest, GridColumnsShareItsWidthAndACellShowsItsWholeTextWhenPointedAt) {
  const std::string subject =
      "A subject far too long for its column <b>bold?</b> &amp;  two "
      "blanks, and then some more words to be sure it is cut";
  WriteBoxes({"A"});
  WriteFolder("A", "Inbox", RecordText("id", "ann@x", "to@x", subject, "d", "body"));
  auto form = MakeForm();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  QTableView* grid = form->sgMessages;
  QHeaderView* columns = grid->horizontalHeader();
  auto check = [&](const char* when) {
    // The header follows the grid's width once the pending layout has run.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return columns->length() == grid->viewport()->width(); }, 5000))
        << when << ": " << columns->length() << " for " << grid->viewport()->width() << " "
        << columns->width() << " " << columns->sectionSize(0) << " " << columns->sectionSize(3)
        << " " << columns->minimumSectionSize();
    EXPECT_EQ(columns->sectionSize(0), columns->sectionSize(1)) << when;
    EXPECT_EQ(columns->sectionSize(1), columns->sectionSize(2)) << when;
    EXPECT_GE(columns->sectionSize(3), columns->sectionSize(0)) << when;
  };
  check("shown");
  form->showNormal();
  form->resize(900, 600);
  ASSERT_TRUE(QTest::qWaitFor([&] { return grid->viewport()->width() < 800; }, 5000));
  check("narrowed");

  Click(form->treeView, Node(*form, 0, 0));
  check("listed");
  // A column the user widens takes its room from the last one.
  columns->resizeSection(0, columns->sectionSize(0) + 60);
  EXPECT_EQ(columns->length(), grid->viewport()->width());
  const QRect cell = grid->visualRect(grid->model()->index(0, 2));
  QHelpEvent point(QEvent::ToolTip, cell.center(), grid->viewport()->mapToGlobal(cell.center()));
  QApplication::sendEvent(grid->viewport(), &point);
  ASSERT_TRUE(QToolTip::isVisible());
  QTextDocument shown;
  shown.setHtml(QToolTip::text());
  EXPECT_EQ(shown.toPlainText().toStdString(), subject);
  QToolTip::hideText();
  // Empty rows have nothing to show.
  EXPECT_FALSE(grid->model()->index(3, 2).data(Qt::ToolTipRole).isValid());
}

// The keyboard alone reaches the three parts of the window, and Tab never walks the grid's cells.
TEST_F(MainFormTest, TabAndShiftTabMoveBetweenTheTreeTheGridAndTheView) {
  WriteBoxes({"A"});
  WriteFolder("A", "Inbox", Record("ann@x", "one") + Record("bob@x", "two"));
  auto form = MakeForm();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  Click(form->treeView, Node(*form, 0, 0));
  ClickGridRow(*form, 1);
  form->treeView->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), form->treeView);

  const std::vector<std::pair<bool, QWidget*>> steps{{true, form->sgMessages},
                                                     {true, form->cppWebBrowser},
                                                     {false, form->sgMessages},
                                                     {false, form->treeView}};
  for (const auto& [forward, expected] : steps) {
    QTest::keyClick(QApplication::focusWidget(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                    forward ? Qt::NoModifier : Qt::ShiftModifier);
    // A plain mail is shown by the view's own text form, which takes the focus for it.
    QWidget* focused = QApplication::focusWidget();
    EXPECT_TRUE(focused == expected || expected->isAncestorOf(focused))
        << expected->objectName().toStdString();
  }
  EXPECT_EQ(form->sgMessages->currentIndex(), form->sgMessages->model()->index(1, 0));
  EXPECT_EQ(form->SelectedGridRow(), 2);
}

// Delete in the grid is the Delete command: the selected record leaves the file and the folder is
// listed again. The key means nothing elsewhere.
TEST_F(MainFormTest, DeleteKeyInTheGridDeletesTheSelectedRow) {
  WriteBoxes({"A"});
  const std::string bytes = Record("ann@x", "one") + Record("bob@x", "two");
  WriteFolder("A", "Inbox", bytes);
  auto form = MakeForm();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  Click(form->treeView, Node(*form, 0, 0));
  ClickGridRow(*form, 0);

  form->treeView->setFocus();
  QTest::keyClick(form->treeView, Qt::Key_Delete);
  QCoreApplication::processEvents();
  EXPECT_EQ(test::ReadFileBytes(BoxFolder("A") + "Inbox/message.wfmg"), bytes);

  form->sgMessages->setFocus();
  QTest::keyClick(form->sgMessages, Qt::Key_Delete);
  QCoreApplication::processEvents();
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts().front();
  const std::string inbox = test::ReadFileBytes(BoxFolder("A") + "Inbox/message.wfmg");
  EXPECT_EQ(inbox.find("ann@x"), std::string::npos);
  EXPECT_NE(inbox.find(Record("bob@x", "two")), std::string::npos);
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"bob@x"}));
  EXPECT_FALSE(form->miMessDelete->isEnabled());
}

// Space, Page Down and Page Up page through the shown message from the grid and from the view,
// whether the page is laid out or shown as its text.
TEST_F(MainFormTest, PagingKeysPageThroughTheShownMessageInEitherForm) {
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + "\r\n";
  std::string tables;
  // Tables nested deeper than the view lays out: the page is shown as its text.
  for (int i = 0; i < 20; ++i) tables += "<table><tr><td>cell";
  const std::string costly = "<html><body>" + tables + "<pre>" + lines + "</pre></body></html>";
  WriteBoxes({"A"});
  // A plain mail is shown as its text too, so the laid-out page is one of HTML.
  const std::string laidOut = "<html><body><pre>" + lines + "</pre></body></html>";
  WriteFolder("A", "Inbox",
              RecordText("id-1", "ann@x", "to@x", "laid out", "d", laidOut) +
                  RecordText("id-2", "bob@x", "to@x", "costly", "d", costly));
  auto form = MakeForm();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  Click(form->treeView, Node(*form, 0, 0));
  SafeHtmlView* view = form->cppWebBrowser;

  for (const bool textForm : {false, true}) {
    ClickGridRow(*form, textForm ? 1 : 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->Filling(); }, 30000));
    ASSERT_EQ(view->ShowsText(), textForm);
    QScrollBar* bar = textForm ? view->TextForm()->verticalScrollBar() : view->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 2 * bar->pageStep(); }, 30000));
    ASSERT_EQ(bar->value(), 0);

    struct Key {
      QWidget* to;
      Qt::Key key;
      Qt::KeyboardModifiers mods;
      bool down;
    };
    QWidget* textWidget = view->findChild<QPlainTextEdit*>();
    std::vector<Key> keys{{form->sgMessages, Qt::Key_PageDown, {}, true},
                          {form->sgMessages, Qt::Key_PageUp, {}, false},
                          {form->sgMessages, Qt::Key_Space, {}, true},
                          {view, Qt::Key_Space, {}, true},
                          {view, Qt::Key_Space, Qt::ShiftModifier, false},
                          {view, Qt::Key_PageUp, {}, false}};
    if (textForm) {
      keys.push_back({textWidget, Qt::Key_Space, {}, true});
      keys.push_back({textWidget, Qt::Key_PageUp, {}, false});
    }
    for (const Key& k : keys) {
      k.to->setFocus();
      const int before = bar->value();
      QTest::keyClick(k.to, k.key, k.mods);
      if (k.down) {
        EXPECT_GT(bar->value(), before) << textForm << " " << k.to->objectName().toStdString();
      } else {
        EXPECT_LT(bar->value(), before) << textForm << " " << k.to->objectName().toStdString();
      }
    }
    EXPECT_EQ(bar->value(), 0);
    // The grid's selection stays on the shown row.
    EXPECT_EQ(form->SelectedGridRow(), textForm ? 2 : 1);
  }
  EXPECT_TRUE(notifier.notices.empty());
}

// The view reads a message's body from the file when its row is chosen: a file changed since
// the listing is said to have changed and listed again, and nothing of the old rows is shown.
TEST_F(MainFormTest, ARowWhoseRecordChangedSinceTheListingListsTheFolderAgain) {
  WriteBoxes({"A"});
  WriteFolder("A", "Inbox", Record("ann@x", "one") + Record("bob@x", "two"));
  auto form = MakeForm();
  Click(form->treeView, Node(*form, 0, 0));
  // Another program puts a message in front: row 2 no longer lies where it was listed.
  WriteFolder("A", "Inbox",
              Record("cyd@x", "new") + Record("ann@x", "one") + Record("bob@x", "two"));

  ClickGridRow(*form, 1);
  EXPECT_EQ(notifier.notices, std::vector<test::Notice>{test::ErrorBox(
                                  "The message file has changed since it was listed  ")});
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"cyd@x", "ann@x", "bob@x"}));
  EXPECT_FALSE(form->miMessDelete->isEnabled());
  EXPECT_FALSE(std::filesystem::exists(BoxFolder("A") + "Inbox/html1.tmp"));

  // Chosen again, the row shows what the file now holds there.
  notifier.notices.clear();
  ClickGridRow(*form, 1);
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_TRUE(form->miMessDelete->isEnabled());
  EXPECT_TRUE(test::ReadFileBytes(BoxFolder("A") + "Inbox/html1.tmp").find("body of one") !=
              std::string::npos);
}

TEST_F(MainFormTest, RightButtonReleaseOverTheGridOpensThePopupThere) {
  auto form = MakeForm();
  QWidget* viewport = form->sgMessages->viewport();
  const QPoint at(20, 15);

  QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
  EXPECT_FALSE(form->pmForSG->isVisible());

  QTest::mouseRelease(viewport, Qt::RightButton, {}, at);
  EXPECT_TRUE(form->pmForSG->isVisible());
  const QPoint expected = form->sgMessages->mapToGlobal(viewport->mapTo(form->sgMessages, at));
  EXPECT_EQ(form->pmForSG->pos(), expected);
  form->pmForSG->hide();
}

TEST_F(MainFormTest, CreatedBoxIsAddedLastAndCollapsed) {
  WriteBoxes({"A", "B"});
  auto form = MakeForm();
  std::string proposed;
  form->SetBoxDialogRunner([&](TFormProperties& dialog) {
    proposed = dialog.edName->text().toStdString();
    dialog.edName->setText("New");
    dialog.edPassw->setText("secret");
    dialog.edPath->setText(QString::fromStdString(dir / "boxes/"));
    return int(QDialog::Accepted);
  });
  form->miCreateBox->trigger();

  EXPECT_EQ(proposed, "Box3");
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts().front();
  ASSERT_EQ(form->treeView->topLevelItemCount(), 3);
  EXPECT_EQ(Node(*form, 2)->text(0), "New");
  EXPECT_EQ(Node(*form, 2)->childCount(), 5);
  EXPECT_FALSE(Node(*form, 2)->isExpanded());
  EXPECT_TRUE(Node(*form, 0)->isExpanded());
  EXPECT_TRUE(DirectoryExists(BoxFolder("New") + "Drafts"));
  EXPECT_EQ(form->boxesManager->GetBoxCount(), 3);
}

// A command that throws does not take the work asked for while it ran down with it.
TEST_F(MainFormTest, WorkAskedForDuringAHandlerThatThrowsStillRuns) {
  WriteBoxes({"A"});
  auto form = MakeForm();
  Click(form->treeView, Node(*form, 0, 0));
  ASSERT_TRUE(GridColumn(*form, 0).empty());
  WriteFolder("A", "Inbox", Record("ann@x", "one"));
  form->SetBoxDialogRunner([&](TFormProperties&) -> int {
    form->actionTreeClickExecute();  // waits for the running command
    throw std::runtime_error("the dialog failed");
  });
  EXPECT_THROW(form->miCreateBoxClick(), std::runtime_error);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !GridColumn(*form, 0).empty(); }, 10000));
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"ann@x"}));
}

TEST_F(MainFormTest, WriteMessageNeedsABoxAndOpensTheEditorOnTheActiveBox) {
  TFormEditMessage editor(notifier);
  {
    auto form = MakeForm();
    form->AttachWindows(&editor, nullptr, nullptr);
    form->miWriteMess->trigger();
    EXPECT_EQ(notifier.notices,
              (std::vector<test::Notice>{test::WarningBox("There is no selected boxes")}));
    EXPECT_FALSE(editor.isVisible());
  }
  notifier.notices.clear();
  WriteBoxes({"A", "B"});
  auto form = MakeForm();
  form->AttachWindows(&editor, nullptr, nullptr);
  Click(form->treeView, Node(*form, 1));
  form->miWriteMess->trigger();
  EXPECT_TRUE(notifier.notices.empty());
  EXPECT_TRUE(editor.isVisible());
  EXPECT_EQ(editor.GetBoxFolder(), BoxFolder("B"));
  editor.hide();
}

TEST_F(MainFormTest, ExitEndsTheProgramWhileTheEditorIsOpen) {
  TFormEditMessage editor(notifier);
  auto form = MakeForm();
  form->AttachWindows(&editor, nullptr, nullptr);
  editor.show();
  QTimer::singleShot(0, form.get(), [&] { form->miExit->trigger(); });
  // exec() returns only once the client has quit.
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(form->isVisible());
  editor.hide();
}

TEST_F(MainFormTest, PopupDeleteAndMessageCopyActOnTheSelectedRow) {
  WriteBoxes({"A", "B"});
  WriteFolder("A", "Inbox", Record("ann@x", "one") + Record("bob@x", "two"));
  TFormMoveCopyMess chooser;
  auto form = MakeForm();
  form->AttachWindows(nullptr, nullptr, &chooser);
  Click(form->treeView, Node(*form, 0, 0));

  // Copy the second message to the Trash of box B, chosen in the chooser.
  ClickGridRow(*form, 1);
  QTimer::singleShot(0, &chooser, [&] {
    chooser.treeView->topLevelItem(1)->child(3)->setSelected(true);
    chooser.btnOk->click();
  });
  form->miMessCopy->trigger();
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts().front();
  EXPECT_NE(test::ReadFileBytes(BoxFolder("B") + "Trash/message.wfmg").find("bob@x"),
            std::string::npos);

  // Delete from the pop-up menu removes the selected message and lists the folder again.
  ClickGridRow(*form, 0);
  form->pmiDelete->trigger();
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts().front();
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"bob@x"}));
  const std::string inbox = test::ReadFileBytes(BoxFolder("A") + "Inbox/message.wfmg");
  EXPECT_EQ(inbox.find("ann@x"), std::string::npos);
  EXPECT_NE(inbox.find(Record("bob@x", "two")), std::string::npos);
  EXPECT_FALSE(form->miMessDelete->isEnabled());
}

TEST_F(MainFormTest, CommandsWithoutASelectedRowTouchNothing) {
  WriteBoxes({"A"});
  const std::string bytes = Record("ann@x", "one");
  WriteFolder("A", "Inbox", bytes);
  auto form = MakeForm();
  Click(form->treeView, Node(*form, 0, 0));
  ASSERT_TRUE(form->sgMessages->selectionModel()->selectedRows().isEmpty());
  form->pmiDelete->trigger();
  EXPECT_EQ(test::ReadFileBytes(BoxFolder("A") + "Inbox/message.wfmg"), bytes);
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"ann@x"}));
}

TEST_F(MainFormTest, AboutOpensANewModalAboutWindowEachTime) {
  auto form = MakeForm();
  for (int run = 0; run < 2; ++run) {
    QString caption;
    QTimer::singleShot(0, form.get(), [&] {
      QWidget* modal = QApplication::activeModalWidget();
      ASSERT_NE(modal, nullptr);
      caption = modal->windowTitle();
      modal->close();
    });
    form->miAbout->trigger();  // returns once the window closed
    EXPECT_EQ(caption, "About");
  }
}

// An SMTP server that takes messages until the one numbered failAt (from 1), which it refuses.
class FakeSmtp final : public SmtpClient {
 public:
  explicit FakeSmtp(int failAt) : failAt_(failAt) {}
  void Connect(const std::string&, const std::string&, const std::string&,
               const std::string&) override {
    connected_ = true;
  }
  bool Connected() const override { return connected_; }
  void Disconnect() override { connected_ = false; }
  void SendMail(const OutgoingMail&) override {
    if (++sent_ == failAt_) throw TransferFailure("refused");
  }

 private:
  int failAt_;
  int sent_ = 0;
  bool connected_ = false;
};

// A loopback port on which nothing listens: bound once to get a free one, then closed.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class TransferWiringTest : public MainFormTest {
 protected:
  std::unique_ptr<TMainForm> MakeTransferForm() {
    auto form = std::make_unique<TMainForm>(locked, pauses);
    form->AttachWindows(nullptr, &connectWindow, nullptr);
    return form;
  }
  static void WaitIdle(TMainForm& form) {
    form.transferWorker()->WaitIdle();
    QCoreApplication::processEvents();
  }
  // Waits for every transfer to end while serving this thread, which a transfer waits for when
  // it hides its window and lists the folder again.
  static void ServeUntilIdle(TMainForm& form) {
    std::atomic<bool> idle = false;
    std::thread waiter([&] {
      form.transferWorker()->WaitIdle();
      idle = true;
    });
    while (!idle) QTest::qWait(1);
    waiter.join();
    QCoreApplication::processEvents();
  }

  test::LockedNotifier locked;
  TFormConnect connectWindow;
  test::ShowCounter shown{&connectWindow};
};

TEST_F(TransferWiringTest, GetAndSendWithoutABoxOnlyWarn) {
  auto form = MakeTransferForm();
  form->miGetMessages->trigger();
  WaitIdle(*form);
  form->miSendMess->trigger();
  WaitIdle(*form);
  // The editor's "Send" for a folder that names no box.
  form->SendBoxOutbox("/nowhere/");
  WaitIdle(*form);
  EXPECT_EQ(locked.Notices(),
            std::vector<test::Notice>(3, test::WarningBox("There is no selected boxes")));
  EXPECT_EQ(shown.shows, 0);
}

TEST_F(TransferWiringTest, UnreachableServerShowsTheWindowThenHidesItAndReports) {
  const std::string server = "127.0.0.1:" + std::to_string(ClosedPort());
  test::WriteFileBytes(dir / "config.wfcf", "A\na@example.test\npw\n" + server + "\n" + server +
                                                "\nn\n" + (dir / "boxes/") + "\n\n\n");
  ASSERT_TRUE(ForceDirectories(BoxFolder("A") + "Inbox"));
  auto form = MakeTransferForm();
  form->actionGetMessExecute();
  WaitIdle(*form);

  const auto notices = locked.Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, test::Notice::Plain);
  EXPECT_EQ(notices[0].text.rfind("Error connection: ", 0), 0u) << notices[0].text;
  EXPECT_EQ(shown.shows, 1);
  EXPECT_FALSE(connectWindow.isVisible());
}

TEST_F(TransferWiringTest, FinishedReceiveListsTheFolderAgainOnTheWindowThread) {
  WriteBoxes({"A"});
  WriteFolder("A", "Inbox", Record("ann@x", "one"));
  auto form = MakeTransferForm();
  form->transferWorker()->SetClientFactories(
      test::FakePop3Factory(std::make_shared<test::FakePop3Server>()), {});
  Click(form->treeView, Node(*form, 0, 0));
  ASSERT_EQ(form->folderView().messageList().size(), 1u);

  WriteFolder("A", "Inbox", Record("ann@x", "one") + Record("bob@x", "two"));
  form->miGetMessages->trigger();
  // The worker waits for the listing, which only this thread can run.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return form->folderView().messageList().size() == 2u; }, 30000));
  WaitIdle(*form);
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"ann@x", "bob@x"}));
  const auto notices = locked.Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "There is no new message in your mailbox! ");
  EXPECT_EQ(shown.shows, 1);
  EXPECT_FALSE(connectWindow.isVisible());
}

// "Get new messages" chosen while the click on another box's Inbox is being listed receives for
// that box, which the listing makes active before the command runs.
TEST_F(TransferWiringTest, GetChosenWhileAClickIsListedReceivesForTheClickedBox) {
  WriteBoxes({"Alpha", "Bravo"});
  auto form = MakeTransferForm();
  auto server = std::make_shared<test::FakePop3Server>();
  form->transferWorker()->SetClientFactories(test::FakePop3Factory(server), {});
  ASSERT_EQ(form->boxesManager->GetActiveIndex(), 0);

  pauses.hook = [&] { form->miGetMessages->trigger(); };
  Click(form->treeView, Node(*form, 1, 0));
  ASSERT_FALSE(pauses.hook) << "the listing paused";
  ServeUntilIdle(*form);

  EXPECT_EQ(server->Users(), std::vector<std::string>{"Bravo@example.test"});
  EXPECT_EQ(
      locked.Notices(),
      (std::vector<test::Notice>{test::PlainMessage("There is no new message in your mailbox! ")}));
}

TEST_F(TransferWiringTest, CancelEndsTheRunningTransfer) {
  WriteBoxes({"A"});
  auto form = MakeTransferForm();
  auto server = std::make_shared<test::FakePop3Server>();
  server->waitForCancel = true;
  form->transferWorker()->SetClientFactories(test::FakePop3Factory(server), {});
  form->miGetMessages->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return connectWindow.isVisible(); }, 30000));
  QTest::mouseClick(connectWindow.btnCancel, Qt::LeftButton);
  WaitIdle(*form);
  EXPECT_EQ(locked.Notices(),
            (std::vector<test::Notice>{test::PlainMessage("Error connection: cancelled")}));
  EXPECT_FALSE(connectWindow.isVisible());
}

// The keys a desktop user expects, typed into the real main window with its focus on the tree
// or the grid.
TEST_F(TransferWiringTest, KeysRunTheirCommandsAndOpenTheMenus) {
  WriteBoxes({"A", "B"});
  TFormEditMessage editor(locked);
  auto form = std::make_unique<TMainForm>(locked, pauses);
  form->AttachWindows(&editor, &connectWindow, nullptr);
  form->transferWorker()->SetClientFactories(
      test::FakePop3Factory(std::make_shared<test::FakePop3Server>()), {});
  // The window a user types into; the connection window or the editor took that place.
  auto activate = [&] {
    form->activateWindow();
    return QTest::qWaitForWindowActive(form.get());
  };

  // F5: "Get new messages", for the active box.
  for (QWidget* focus : std::vector<QWidget*>{form->treeView, form->sgMessages}) {
    ASSERT_TRUE(activate());
    focus->setFocus();
    QTest::keyClick(focus, Qt::Key_F5);
    ServeUntilIdle(*form);
  }
  EXPECT_EQ(locked.Notices(),
            std::vector<test::Notice>(
                2, test::PlainMessage("There is no new message in your mailbox! ")));
  EXPECT_EQ(shown.shows, 2);

  // Ctrl+Shift+S: "Send message", for the active box, whose Outbox is empty.
  ASSERT_TRUE(activate());
  form->sgMessages->setFocus();
  QTest::keyClick(form->sgMessages, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
  ServeUntilIdle(*form);
  ASSERT_EQ(locked.Notices().size(), 3u);
  EXPECT_EQ(locked.Notices().back(), test::WarningBox("There is no message to send"));

  // Ctrl+N: "Write a new message", on the active box.
  ASSERT_TRUE(activate());
  Click(form->treeView, Node(*form, 1, 0));
  QTest::keyClick(form->treeView, Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(editor.isVisible());
  EXPECT_EQ(editor.GetBoxFolder(), BoxFolder("B"));
  editor.hide();
  ASSERT_TRUE(activate());

  // Alt and a menu's letter opens it; an item's letter then runs it.
  const auto menus = form->mainMenu->actions();
  ASSERT_EQ(menus.size(), 4);
  const Qt::Key letters[] = {Qt::Key_F, Qt::Key_B, Qt::Key_M, Qt::Key_H};
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(form->treeView, letters[i], Qt::AltModifier);
    EXPECT_TRUE(menus[i]->menu()->isVisible()) << i;
    menus[i]->menu()->hide();
  }
  QTest::keyClick(form->treeView, Qt::Key_F, Qt::AltModifier);
  ASSERT_TRUE(menus[0]->menu()->isVisible());
  QTest::keyClick(menus[0]->menu(), Qt::Key_W);
  EXPECT_FALSE(menus[0]->menu()->isVisible());
  EXPECT_TRUE(editor.isVisible());
  editor.hide();
  EXPECT_EQ(locked.Notices().size(), 3u);
}

// The editor's Send stops short of its message: after the send's own report the user is told the
// message stays in the Outbox, where it is, and the editor is emptied and hidden either way.
TEST_F(TransferWiringTest, EditorSendThatStopsShortSaysTheMessageStaysInTheOutbox) {
  const test::Notice kept = test::WarningBox(
      "The message was not sent. It is kept in the Outbox, ready for \"Send message\".");
  const std::string earlier = Record("me@x", "earlier");
  struct Case {
    const char* name;
    std::string outboxBefore;
    int failAt;
    bool sentBlocked;  // a folder where the Sent file would be
    std::vector<test::Notice> notices;
    std::string outboxAfter;  // before the editor's own record
  };
  const std::vector<Case> cases{
      {"refused after one went out",
       earlier,
       2,
       false,
       {test::PlainMessage("Error connection: refused\nThe send stopped at the message (no "
                           "subject) to bob@x; it and the messages after it stay in the Outbox."),
        kept},
       ""},
      {"refused at the first",
       earlier,
       1,
       false,
       {test::PlainMessage("Error connection: refused\nThe send stopped at the message "
                           "\"earlier\" to to@example.test; it and the messages after it stay "
                           "in the Outbox."),
        kept},
       earlier},
      {"Sent file unusable",
       "",
       0,
       true,
       {test::ErrorBox("Unable to create message file  "), kept},
       ""},
      {"all went out",
       earlier,
       0,
       false,
       {test::Notice{test::Notice::Box, "Information", "2 messages were sent from the Outbox.",
                     NoticeIcon::Information}},
       ""},
  };
  for (const Case& c : cases) {
    test::TempDir root;
    test::ScopedCwd into{root.path()};
    test::WriteFileBytes(root / "config.wfcf", BoxRecord("A", root / "boxes/"));
    for (const char* folder : {"Inbox", "Outbox", "Sent", "Trash", "Drafts"}) {
      ASSERT_TRUE(ForceDirectories(root / "boxes/A/" + folder));
    }
    const std::string outbox = root / "boxes/A/Outbox/message.wfmg";
    if (!c.outboxBefore.empty()) test::WriteFileBytes(outbox, c.outboxBefore);
    if (c.sentBlocked) {
      ASSERT_TRUE(ForceDirectories(root / "boxes/A/Sent/message.wfmg"));
    }
    test::LockedNotifier told;
    TFormEditMessage editor(told);
    // The messages waiting in the Outbox go out with this one.
    editor.SetSendAllQuestion([](const QString&) { return true; });
    TFormConnect window;
    auto form = std::make_unique<TMainForm>(told, pauses);
    form->AttachWindows(&editor, &window, nullptr);
    const int failAt = c.failAt;
    form->transferWorker()->SetClientFactories(
        {}, [failAt](CancelToken) { return std::make_unique<FakeSmtp>(failAt); });

    form->miWriteMess->trigger();
    editor.edTo->setText("bob@x");
    QTest::mouseClick(editor.toolBar->widgetForAction(editor.actionSend), Qt::LeftButton);
    const std::string record = test::ReadFileBytes(outbox).substr(c.outboxBefore.size());
    ASSERT_EQ(record.rfind("beginofmessagewf\nmessage id\n\nbob@x\n", 0), 0u) << c.name;
    ServeUntilIdle(*form);

    // The send's own report of the refusal may name the box and server before the reason.
    std::vector<test::Notice> notices = told.Notices();
    for (test::Notice& notice : notices) {
      const std::string text = notice.text.substr(0, notice.text.find('\n'));
      if (notice.kind == test::Notice::Plain && text.rfind("Error connection: ", 0) == 0 &&
          text.size() >= 7 && text.compare(text.size() - 7, 7, "refused") == 0) {
        notice.text.replace(0, text.size(), "Error connection: refused");
      }
    }
    EXPECT_EQ(notices, c.notices) << c.name;
    EXPECT_FALSE(editor.isVisible()) << c.name;
    EXPECT_FALSE(editor.IsSending()) << c.name;
    EXPECT_TRUE(editor.edTo->text().isEmpty()) << c.name;
    if (c.failAt == 0 && !c.sentBlocked) {
      EXPECT_FALSE(FileExists(outbox)) << c.name;
    } else {
      EXPECT_EQ(test::ReadFileBytes(outbox), c.outboxAfter + record) << c.name;
    }
    form.reset();
  }
}

// Shutting down while the worker waits for this thread must neither hang nor run the work late.
TEST_F(TransferWiringTest, ShutdownReleasesAWorkerWaitingForTheWindowThread) {
  WriteBoxes({"A"});
  auto form = MakeTransferForm();
  form->transferWorker()->SetClientFactories(
      test::FakePop3Factory(std::make_shared<test::FakePop3Server>()), {});
  form->miGetMessages->trigger();
  // Without serving events the worker's listing can never run: shutdown must release it.
  form->ShutdownTransfers();
  EXPECT_EQ(form->transferWorker(), nullptr);
  QCoreApplication::processEvents();
}

// The editor names the box it was opened for and keeps saving there after the tree moved on.
TEST_F(MainFormTest, EditorNamesItsBoxAndSavesThereAfterTheTreeMoved) {
  TFormEditMessage editor(notifier);
  WriteBoxes({"A", "B"});
  auto form = MakeForm();
  form->AttachWindows(&editor, nullptr, nullptr);
  Click(form->treeView, Node(*form, 0, 0));
  form->miWriteMess->trigger();
  ASSERT_TRUE(editor.isVisible());
  EXPECT_EQ(editor.lblBox->text(), "From: A <A@example.test>");

  Click(form->treeView, Node(*form, 1, 1));
  ASSERT_EQ(form->boxesManager->GetActiveIndex(), 1);
  editor.edTo->setText("bob@x");
  QTest::mouseClick(editor.toolBar->widgetForAction(editor.actionSave), Qt::LeftButton);
  EXPECT_EQ(test::ReadFileBytes(BoxFolder("A") + "Outbox/message.wfmg")
                .rfind("beginofmessagewf\nmessage id\n\nbob@x\n", 0),
            0u);
  EXPECT_FALSE(FileExists(BoxFolder("B") + "Outbox/message.wfmg"));
  EXPECT_EQ(editor.lblBox->text(), "From: A <A@example.test>");
  EXPECT_TRUE(notifier.notices.empty());

  // The next opening takes the box active then.
  form->miWriteMess->trigger();
  EXPECT_EQ(editor.lblBox->text(), "From: B <B@example.test>");
  editor.hide();
}

// An SMTP server that takes every message and records who sent it.
class SenderRecordingSmtp final : public SmtpClient {
 public:
  explicit SenderRecordingSmtp(std::shared_ptr<std::vector<std::string>> senders)
      : senders_(std::move(senders)) {}
  void Connect(const std::string&, const std::string&, const std::string& login,
               const std::string&) override {
    login_ = login;
    connected_ = true;
  }
  bool Connected() const override { return connected_; }
  void Disconnect() override { connected_ = false; }
  void SendMail(const OutgoingMail& mail) override {
    senders_->push_back(login_ + " as " + mail.senderAddress);
  }

 private:
  std::shared_ptr<std::vector<std::string>> senders_;
  std::string login_;
  bool connected_ = false;
};

// The editor's Send after the tree moved to another box sends from the box it was opened for,
// and the connection window names that box.
TEST_F(TransferWiringTest, EditorSendAfterTheTreeMovedGoesOutFromTheBoxItWasOpenedFor) {
  WriteBoxes({"A", "B"});
  WriteFolder("B", "Outbox", Record("b@x", "waiting in B"));
  TFormEditMessage editor(locked);
  auto form = std::make_unique<TMainForm>(locked, pauses);
  form->AttachWindows(&editor, &connectWindow, nullptr);
  auto senders = std::make_shared<std::vector<std::string>>();
  form->transferWorker()->SetClientFactories(
      {}, [senders](CancelToken) { return std::make_unique<SenderRecordingSmtp>(senders); });

  Click(form->treeView, Node(*form, 0, 0));
  form->miWriteMess->trigger();
  Click(form->treeView, Node(*form, 1, 1));
  ASSERT_EQ(form->boxesManager->GetActiveIndex(), 1);
  EXPECT_EQ(editor.lblBox->text(), "From: A <A@example.test>");
  editor.edTo->setText("bob@x");
  QTest::mouseClick(editor.toolBar->widgetForAction(editor.actionSend), Qt::LeftButton);
  ServeUntilIdle(*form);

  EXPECT_EQ(*senders, std::vector<std::string>{"A@example.test as A@example.test"});
  EXPECT_FALSE(FileExists(BoxFolder("A") + "Outbox/message.wfmg"));
  EXPECT_EQ(test::ReadFileBytes(BoxFolder("B") + "Outbox/message.wfmg"),
            Record("b@x", "waiting in B"));
  EXPECT_EQ(connectWindow.labelBox->text(), "Box: A <A@example.test>");
  EXPECT_TRUE(locked.Notices().empty());
  form.reset();
}

// During a receive the connection window names its box, and it is a child window of the main
// window, so a click there leaves it above: the window system never puts it behind.
TEST_F(TransferWiringTest, ConnectionWindowNamesItsBoxAndStaysAboveTheMainWindow) {
  WriteBoxes({"A", "B"});
  auto form = MakeTransferForm();
  EXPECT_EQ(connectWindow.parentWidget(), form.get());
  EXPECT_TRUE(connectWindow.isWindow());
  auto server = std::make_shared<test::FakePop3Server>();
  server->waitForCancel = true;
  form->transferWorker()->SetClientFactories(test::FakePop3Factory(server), {});
  Click(form->treeView, Node(*form, 1, 0));
  form->miGetMessages->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return connectWindow.isVisible(); }, 30000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return connectWindow.labelBox->text() == "Box: B <B@example.test>"; }, 30000));
  EXPECT_EQ(connectWindow.labelReport->text(), "Connecting to the server...");
  ASSERT_NE(connectWindow.windowHandle(), nullptr);
  EXPECT_EQ(connectWindow.windowHandle()->transientParent(), form->windowHandle());

  // A click on the main window, on another box, while the transfer waits.
  form->activateWindow();
  Click(form->treeView, Node(*form, 0, 0));
  EXPECT_TRUE(connectWindow.isVisible());
  EXPECT_EQ(connectWindow.parentWidget(), form.get());
  EXPECT_EQ(connectWindow.windowHandle()->transientParent(), form->windowHandle());
  EXPECT_EQ(connectWindow.labelBox->text(), "Box: B <B@example.test>");

  QTest::mouseClick(connectWindow.btnCancel, Qt::LeftButton);
  ServeUntilIdle(*form);
  EXPECT_FALSE(connectWindow.isVisible());
  EXPECT_EQ(server->Users(), std::vector<std::string>{"B@example.test"});

  // Gone with the main window, it is a window of its own again, still usable.
  form.reset();
  EXPECT_EQ(connectWindow.parentWidget(), nullptr);
  EXPECT_TRUE(connectWindow.isWindow());
}

// ---- a listing whose file is read while the window is served ----

// Holds the reading of one message file at its second read (the first window's records are in
// by then, and published) until the window thread lets it go on. Once only.
class ParkedRead {
 public:
  explicit ParkedRead(std::string path) : path_(std::move(path)) {
    testing::SetFileFault([this](testing::FileOp op, const std::string& path) {
      if (op != testing::FileOp::Read || path != path_) return false;
      std::unique_lock<std::mutex> lock(mutex_);
      if (++reads_ != 2) return false;
      parked_ = true;
      // Bounded, so that a window that never serves its events fails the test instead of hanging.
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; })) {
        timedOut_ = true;
      }
      return false;
    });
  }
  ~ParkedRead() {
    Release();
    testing::SetFileFault(nullptr);
  }
  bool Parked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_ && !released_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool TimedOut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timedOut_;
  }

 private:
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int reads_ = 0;
  bool parked_ = false;
  bool released_ = false;
  bool timedOut_ = false;
};

// A folder of count records, sender "s<i>@x" for record i (from 1).
std::string ManyRecords(int count) {
  std::string data;
  data.reserve(static_cast<size_t>(count) * 160);
  for (int i = 1; i <= count; ++i)
    data += Record("s" + std::to_string(i) + "@x", std::to_string(i));
  return data;
}

// The window thread runs step on every tick of a 5 ms timer while a listing runs.
class Ticks {
 public:
  explicit Ticks(std::function<void()> step) : step_(std::move(step)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      NoteGap();
      if (step_) step_();
    });
    timer_.start(5);
    last_.start();
  }
  // The longest time the window thread went without a tick, up to now.
  qint64 LongestGapMs() {
    NoteGap();
    return longest_;
  }

 private:
  void NoteGap() { longest_ = std::max(longest_, last_.restart()); }
  std::function<void()> step_;
  QTimer timer_;
  QElapsedTimer last_;
  qint64 longest_ = 0;
};

// The window is served while a large folder is read: a timer keeps ticking, and the first rows
// stand in the grid while the rest is still being read (the reading waits for the ticks).
TEST_F(MainFormTest, TheWindowAnswersWhileALargeFolderIsListed) {
  constexpr int kRecords = 100000;
  WriteBoxes({"A"});
  WriteFolder("A", "Inbox", ManyRecords(kRecords));
  auto form = MakeForm();
  QAbstractItemModel* model = form->sgMessages->model();
  ParkedRead parked(BoxFolder("A") + "Inbox/message.wfmg");
  int ticksWhileParked = 0;
  QString firstWhileParked;
  Ticks ticks([&] {
    if (!parked.Parked()) return;
    firstWhileParked = model->index(0, 0).data().toString();
    if (++ticksWhileParked >= 3) parked.Release();
  });

  Click(form->treeView, Node(*form, 0, 0));
  const qint64 longest = ticks.LongestGapMs();
  ASSERT_FALSE(parked.TimedOut()) << "the window was not served while the folder was read";
  EXPECT_EQ(ticksWhileParked, 3);
  EXPECT_EQ(firstWhileParked, "s1@x") << "the first rows are shown before the rest is read";
  // A guard far above the aim (which the benchmark measures): the old listing held the window
  // for the whole reading.
  EXPECT_LT(longest, 2000);
  ASSERT_EQ(form->folderView().messageList().size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(model->rowCount(), kRecords + 1);
  EXPECT_EQ(model->index(kRecords - 1, 0).data().toString(), "s100000@x");
  EXPECT_EQ(model->index(kRecords, 0).data().toString(), "");
  EXPECT_TRUE(notifier.notices.empty());
}

// What the user chooses while a folder is read acts once the listing has ended, on what it
// listed: Delete takes the selected row, which the reading had not reached when it was chosen.
TEST_F(MainFormTest, DeleteChosenDuringAListingTakesTheListedRowAfterIt) {
  constexpr int kRecords = 5000;
  WriteBoxes({"A"});
  const std::string bytes = ManyRecords(kRecords);
  WriteFolder("A", "Inbox", bytes);
  auto form = MakeForm();
  Click(form->treeView, Node(*form, 0, 0));
  ClickGridRow(*form, kRecords - 1);
  ASSERT_EQ(form->SelectedGridRow(), kRecords);

  ParkedRead parked(BoxFolder("A") + "Inbox/message.wfmg");
  bool chosen = false;
  Ticks ticks([&] {
    if (chosen || !parked.Parked()) return;
    chosen = true;
    form->actionDelMess->trigger();  // what the grid's Delete key and pop-up item give
    parked.Release();
  });
  form->actionTreeClickExecute();
  ASSERT_FALSE(parked.TimedOut());
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(notifier.notices.empty()) << notifier.Texts().front();
  const std::string last = Record("s5000@x", "5000");
  const std::string left = test::ReadFileBytes(BoxFolder("A") + "Inbox/message.wfmg");
  // The record goes; the line feeds that ended the file stay.
  EXPECT_TRUE(left == bytes.substr(0, bytes.size() - last.size()) + "\n\n\n")
      << left.size() << " bytes left of " << bytes.size() << ", ending "
      << left.substr(left.size() - std::min<size_t>(left.size(), 200));
  EXPECT_EQ(form->folderView().messageList().size(), static_cast<size_t>(kRecords - 1));
  EXPECT_EQ(form->sgMessages->model()->index(kRecords - 2, 0).data().toString(), "s4999@x");
}

// A click on another folder while a long one is read: the reading stops, and the grid shows the
// second folder only.
TEST_F(MainFormTest, AClickOnAnotherFolderDuringAListingShowsThatFolderOnly) {
  constexpr int kRecords = 5000;
  WriteBoxes({"A"});
  WriteFolder("A", "Inbox", ManyRecords(kRecords));
  WriteFolder("A", "Sent", Record("me@x", "sent") + Record("me2@x", "sent2"));
  auto form = MakeForm();
  QAbstractItemModel* model = form->sgMessages->model();
  int mostListed = 0;
  auto noteListed = [&] {
    mostListed = std::max(mostListed, static_cast<int>(form->folderView().messageList().size()));
  };
  QObject::connect(model, &QAbstractItemModel::rowsInserted, form.get(), noteListed);
  QObject::connect(model, &QAbstractItemModel::dataChanged, form.get(), noteListed);
  QObject::connect(model, &QAbstractItemModel::modelReset, form.get(), noteListed);

  ParkedRead parked(BoxFolder("A") + "Inbox/message.wfmg");
  bool clicked = false;
  Ticks ticks([&] {
    if (clicked || !parked.Parked()) return;
    clicked = true;
    Click(form->treeView, Node(*form, 0, 2));
    parked.Release();
  });
  Click(form->treeView, Node(*form, 0, 0));
  ASSERT_FALSE(parked.TimedOut());
  ASSERT_TRUE(clicked);
  EXPECT_GT(mostListed, 0) << "the Inbox's first rows were shown";
  EXPECT_LT(mostListed, kRecords) << "the Inbox was not read to its end";
  EXPECT_EQ(GridColumn(*form, 0), (std::vector<std::string>{"me@x", "me2@x"}));
  EXPECT_EQ(form->folderView().ListedFolderDirectory(), BoxFolder("A") + "Sent");
  EXPECT_TRUE(notifier.notices.empty());
}

}  // namespace
}  // namespace wf
