/*
 * Checks the table model that shows a message list, driving it through a real listing of a mail
 * file. The fixture writes records to the file, selects a folder, runs the tree click and then
 * resets the model, since the tests read the model only after Reset has brought it up to date with
 * the view. Qt's model tester stays attached throughout, so a wrong insert or reset signal aborts
 * the run. The last test also holds the file reading midway, to see the model between two batches.
 */
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <QAbstractItemModelTester>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "store/FolderView.h"
#include "store/WfMessage.h"
#include "store/ui/MessageListModel.h"

#include "tests/store/FakeMainWindow.h"
#include "tests/support/QtApp.h"

namespace wf {
namespace {

class Model : public ::testing::Test, public test::StoreFixture {
 protected:
  void SetUp() override { test::EnsureQtApp(); }
  void List(const std::string& data) {
    test::WriteFileBytes(MessageFile("Work", "Inbox"), data);
    window.Select(1);
    view.actionTreeClickExecute();
    model.Reset();
  }
  MessageListModel model{view};
  // Declared after the model it watches, so it is destroyed first.
  QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(Model, ShowsTheHeaderTheListAndEmptyRowsBelow) {
  EXPECT_EQ(model.columnCount(), 4);
  EXPECT_EQ(model.rowCount(), 9);
  QStringList headers;
  for (int c = 0; c < 4; ++c) headers << model.headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(headers, (QStringList{"from", "to", "subject", "created"}));

  // The second record has only empty fields, so row 1 is a listed but blank message, while rows 2
  // and 8 lie below the list.
  List(RecordText("id", "Zoë <z@example.test>", "bob", "bad \xff byte", "22.12.2026", "body") +
       RecordText("", "", "", "", "", ""));
  ASSERT_EQ(model.rowCount(), 9);
  EXPECT_EQ(model.index(0, 0).data().toString(), QString::fromUtf8("Zoë <z@example.test>"));
  EXPECT_EQ(model.index(0, 1).data().toString(), "bob");
  EXPECT_EQ(model.index(0, 2).data().toString(), QString("bad ") + QChar(0xFFFD) + " byte");
  EXPECT_EQ(model.index(0, 3).data().toString(), "22.12.2026");
  for (int row : {1, 2, 8}) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(model.index(row, c).data().toString(), "");
  }
}

TEST_F(Model, GrowsWithTheGridAndKeepsItsRows) {
  std::string many;
  for (int i = 0; i < 20; ++i) {
    many += RecordText("i", std::string("f").append(std::to_string(i)), "t", "s", "d", "b");
  }
  List(many);
  // Twenty messages fill rows 0 to 19, and one empty row stays below them.
  EXPECT_EQ(model.rowCount(), 21);
  EXPECT_EQ(model.index(19, 0).data().toString(), "f19");
  EXPECT_EQ(model.index(20, 0).data().toString(), "");
  List(RecordText("i", "only", "t", "s", "d", "b"));
  // A shorter list does not shrink the grid: the row count stays 21, and the rows past the only
  // message read as empty.
  EXPECT_EQ(model.rowCount(), 21);
  EXPECT_EQ(model.index(0, 0).data().toString(), "only");
  EXPECT_EQ(model.index(1, 0).data().toString(), "");
}

// A listing whose rows come in batches: the model inserts the new ones under those it shows
// (the tester checks every step), and ends showing exactly the listed messages.
TEST_F(Model, RowsThatComeDuringAListingAreInsertedUnderThoseShown) {
  constexpr int kRecords = 3000;  // several reads of the file's window
  std::string data;
  for (int i = 0; i < kRecords; ++i)
    data += RecordText("i", "f" + std::to_string(i), "t", "s", "d", "b");
  List(RecordText("i", "before", "t", "s", "d", "b"));
  test::WriteFileBytes(MessageFile("Work", "Inbox"), data);

  // The reading is held at its second read until the model shows the rows read before it.
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool parked = false, released = false;
  // Used as a hook, not a fault: it returns false on every path, so no read is made to fail.
  testing::SetFileFault([&](testing::FileOp op, const std::string& path) {
    if (op != testing::FileOp::Read || path != MessageFile("Work", "Inbox")) return false;
    std::unique_lock<std::mutex> lock(mutex);
    if (++reads != 2) return false;
    parked = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets Serve see parked and set released; the time limit
    // keeps a failed test from hanging.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    return false;
  });
  struct Waiter final : ListingWaiter {
    std::function<void(ListingFeed&)> serve;
    void Wake() override {}
    void Serve(ListingFeed& feed) override { serve(feed); }
  } waiter;
  int shownFirst = 0;
  waiter.serve = [&](ListingFeed& feed) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return parked; }));
    }
    feed.Take();
    model.Reset();
    shownFirst = static_cast<int>(view.messageList().size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
    // Each further batch is shown before waiting for the next; the Reset after the loop covers the
    // finished list.
    while (feed.Take()) {
      model.Reset();
      feed.WaitForMore();
    }
    model.Reset();
  };
  view.SetListingWaiter(&waiter);
  view.actionTreeClickExecute();
  model.Reset();
  // The hook captures this test's locals by reference, so it is removed before they go.
  testing::SetFileFault(nullptr);

  EXPECT_GE(shownFirst, 64);
  // Proves the first Reset saw a partial list.
  EXPECT_LT(shownFirst, kRecords);
  ASSERT_EQ(model.rowCount(), kRecords + 1);
  // The rows on both sides of the first batch's edge, shownFirst - 1 and shownFirst, would expose
  // a lost or doubled message there.
  for (int row : {0, shownFirst - 1, shownFirst, kRecords - 1}) {
    EXPECT_EQ(model.index(row, 0).data().toString(), "f" + QString::number(row));
  }
  EXPECT_EQ(model.index(kRecords, 0).data().toString(), "");
}

}  // namespace
}  // namespace wf
