#pragma once

// Steps of the window tests that drive the whole client: clicks on the tree and the grid, a wait
// for the transfers, and a box of the Dovecot harness's user on disk.
#include <atomic>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "platform/FileLayer.h"

#include "transfer/TransferWorker.h"

#include "app/Main.h"

#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace wf::test {

inline void ClickTreeItem(QTreeWidget* tree, QTreeWidgetItem* item) {
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
  QCoreApplication::processEvents();
}

inline void ClickGridRow(TMainForm& form, int modelRow) {
  QTableView* grid = form.sgMessages;
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                    grid->visualRect(grid->model()->index(modelRow, 0)).center());
  QCoreApplication::processEvents();
}

// Waits for every queued transfer while serving the window thread, which the worker needs for
// its listing and window updates. One still running after boundMs is cancelled: false then.
inline bool FinishTransfers(TMainForm& form, int boundMs) {
  std::atomic<bool> idle{false};
  std::thread waiter([&] {
    form.transferWorker()->WaitIdle();
    idle = true;
  });
  const bool done = QTest::qWaitFor([&] { return idle.load(); }, boundMs);
  if (!done) form.transferWorker()->Cancel();
  waiter.join();
  QCoreApplication::processEvents();
  return done;
}

// One box "A" of the user the Dovecot harness knows, in the settings file of dir, its five
// folders on disk under dir/boxes/A/.
inline void WriteDovecotBox(const TempDir& dir, const std::string& pop, const std::string& smtp) {
  WriteFileBytes(dir / "config.wfcf", std::string("A\n") + DovecotServer::kUser + "\n" +
                                          DovecotServer::kPassword + "\n" + pop + "\n" + smtp +
                                          "\nn\n" + (dir / "boxes/") + "\n\n\n");
  for (const char* folder : {"Inbox", "Outbox", "Sent", "Trash", "Drafts"})
    ASSERT_TRUE(ForceDirectories(dir / (std::string("boxes/A/") + folder)));
}

}  // namespace wf::test
