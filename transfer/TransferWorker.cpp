/*
 * Queues transfer requests and runs them one after another on a single thread. Request adds a job
 * under the mutex; Loop takes it out, builds a context from the current settings and runs the
 * routine with the mutex released. One condition variable serves both directions: it wakes Loop
 * for new work or shutdown, and WaitIdle when a transfer has ended.
 */
#include "transfer/TransferWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "transfer/GetMessThread.h"

namespace wf {

struct TransferWorker::Impl {
  struct Job {
    bool getMess;
    std::optional<TMailBox> box;
    std::function<void(SendOutcome)> finished;
  };

  Impl(ConnectView& view, Notifier& notifier, Pauses& pauses, std::function<void()> list)
      : view(view), notifier(notifier), pauses(pauses), listFolderAgain(std::move(list)) {}

  void Loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      // Shutdown is tested before the queue is touched, so stopping wins over waiting jobs.
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      Job job = std::move(queue.front());
      queue.pop_front();
      TransferContext context;
      context.box = std::move(job.box);
      context.view = &view;
      context.notifier = &notifier;
      context.pauses = &pauses;
      context.listFolderAgain = listFolderAgain;
      // The settings are copied under the lock, so a setter called during a transfer affects only
      // later ones.
      context.makePop3 = makePop3;
      context.makeSmtp = makeSmtp;
      context.certificates = certificates;
      // A fresh token per transfer: a cancel reaches the transfer running when it is given.
      current = std::make_shared<std::atomic<bool>>(false);
      context.cancel = current;
      running = true;
      // Released for the whole transfer; otherwise Cancel and Request would block until it ended.
      lock.unlock();
      TGetMessThread thread(std::move(context));
      thread.SetGetMess(job.getMess);
      // An exception leaving a std::thread's function would terminate the program.
      try {
        thread.Execute();
      } catch (const std::exception& failure) {
        notifier.ShowMessage(std::string("Error connection: ") + failure.what());
        view.HideWindow();
      }
      // Called without the lock, so it may queue another transfer. It must not call WaitIdle:
      // running is still true, so that wait would never end.
      if (!job.getMess && job.finished) job.finished(thread.sendOutcome);
      lock.lock();
      running = false;
      current.reset();
      changed.notify_all();
    }
  }

  ConnectView& view;
  Notifier& notifier;
  Pauses& pauses;
  std::function<void()> listFolderAgain;
  Pop3Factory makePop3;
  SmtpFactory makeSmtp;
  CertificateAsker* certificates = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> queue;
  CancelToken current;
  bool running = false;
  bool stopping = false;
  std::thread thread;
};

TransferWorker::TransferWorker(ConnectView& view, Notifier& notifier, Pauses& pauses,
                               std::function<void()> listFolderAgain)
    : impl_(std::make_unique<Impl>(view, notifier, pauses, std::move(listFolderAgain))) {
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

// The lock is dropped before the join because Loop needs it to see stopping and return.
TransferWorker::~TransferWorker() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->queue.clear();
    if (impl_->current) impl_->current->store(true);
    impl_->changed.notify_all();
  }
  impl_->thread.join();
}

void TransferWorker::Request(bool getMess, const TBoxesManager& boxes) {
  Request(getMess, boxes.GetActiveIndex() == -1 ? nullptr : boxes.GetActiveBox());
}

void TransferWorker::Request(bool getMess, const TMailBox* box,
                             std::function<void(SendOutcome)> finished) {
  std::lock_guard lock(impl_->mutex);
  Impl::Job job{getMess, std::nullopt, std::move(finished)};
  // The job owns its copy, so the caller's box may change or go away while the job waits.
  if (box) job.box.emplace(*box);
  impl_->queue.push_back(std::move(job));
  impl_->changed.notify_all();
}

// Queued transfers are not affected and still run; with none running this does nothing.
void TransferWorker::Cancel() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->current) impl_->current->store(true);
}

void TransferWorker::WaitIdle() {
  std::unique_lock lock(impl_->mutex);
  // The queue alone is not enough: it is already empty while the last job runs.
  impl_->changed.wait(lock, [&] { return impl_->queue.empty() && !impl_->running; });
}

void TransferWorker::SetClientFactories(Pop3Factory makePop3, SmtpFactory makeSmtp) {
  std::lock_guard lock(impl_->mutex);
  impl_->makePop3 = std::move(makePop3);
  impl_->makeSmtp = std::move(makeSmtp);
}

void TransferWorker::SetCertificateAsker(CertificateAsker* asker) {
  std::lock_guard lock(impl_->mutex);
  impl_->certificates = asker;
}

}  // namespace wf
