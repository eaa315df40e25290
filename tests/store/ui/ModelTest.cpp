#include <string>

#include <QAbstractItemModelTester>
#include <gtest/gtest.h>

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
  QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(Model, ShowsTheHeaderTheListAndEmptyRowsBelow) {
  EXPECT_EQ(model.columnCount(), 4);
  EXPECT_EQ(model.rowCount(), 9);
  QStringList headers;
  for (int c = 0; c < 4; ++c) headers << model.headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(headers, (QStringList{"from", "to", "subject", "created"}));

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
  EXPECT_EQ(model.rowCount(), 21);
  EXPECT_EQ(model.index(19, 0).data().toString(), "f19");
  EXPECT_EQ(model.index(20, 0).data().toString(), "");
  List(RecordText("i", "only", "t", "s", "d", "b"));
  EXPECT_EQ(model.rowCount(), 21);
  EXPECT_EQ(model.index(0, 0).data().toString(), "only");
  EXPECT_EQ(model.index(1, 0).data().toString(), "");
}

}  // namespace
}  // namespace wf
