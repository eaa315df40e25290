#pragma once

#include <functional>
#include <memory>

#include "platform/Notifier.h"
#include "platform/Pauses.h"

#include "boxes/BoxesManage.h"

#include "transfer/Clients.h"
#include "transfer/ConnectView.h"
#include "transfer/GetMessThread.h"

namespace wf {

// Runs the receive and send routines on a thread of its own, one transfer at a time in the
// order requested, so that network waits never freeze the window. The notifier, the view,
// listFolderAgain and a send's finished are called from that thread; the window layer carries
// them over to the user-interface thread (blocking where a routine waits for the user's OK).
class TransferWorker {
 public:
  TransferWorker(ConnectView& view, Notifier& notifier, Pauses& pauses,
                 std::function<void()> listFolderAgain);
  ~TransferWorker();  // cancels a running transfer and waits for the thread to end
  TransferWorker(const TransferWorker&) = delete;
  TransferWorker& operator=(const TransferWorker&) = delete;

  // Called on the user-interface thread: takes a copy of the active box now and queues a
  // receive (getMess true) or a send.
  void Request(bool getMess, const TBoxesManager& boxes);
  // The same for a given box (the editor's "Send"); nullptr: no box. A send calls finished,
  // when given, with how it ended once it has told the user everything and hidden its window;
  // a transfer still queued at shutdown never runs and calls nothing.
  void Request(bool getMess, const TMailBox* box, std::function<void(SendOutcome)> finished = {});
  // btnCancelClick: ends the running transfer's network wait at once. Safe from any thread.
  void Cancel();
  // Blocks until every queued transfer has ended (tests and shutdown).
  void WaitIdle();
  // The clients later transfers use (tests); empty: libcurl.
  void SetClientFactories(Pop3Factory makePop3, SmtpFactory makeSmtp);
  // What offers a refused certificate to the user in later transfers; nullptr: nothing.
  void SetCertificateAsker(CertificateAsker* asker);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wf
