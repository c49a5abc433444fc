// RunOnPool's task (poolhandover.h): made on the starting thread, run and deleted on the pool's.
#include "poolhandover.h"

#include <QPromise>
#include <QRunnable>

namespace {

class HandedOverTask final : public QRunnable {
 public:
  explicit HandedOverTask(std::function<void()> work) : work_(std::move(work)) { promise_.start(); }

  QFuture<void> future() const { return promise_.future(); }

  // A pool thread: the lock first, so that the task's fields and whatever the starting thread
  // made for the work are ordered before the work reads them.
  void run() override {
    { const std::lock_guard<std::mutex> hold(pool_handover_lock); }
    work_();
    promise_.finish();
  }

 private:
  std::function<void()> work_;
  QPromise<void> promise_;
};

}  // namespace

QFuture<void> RunOnPool(QThreadPool *pool, std::function<void()> work) {
  auto *task = new HandedOverTask(std::move(work));
  const QFuture<void> future = task->future();
  // Taken once after the task is made: the task's own lock then orders all of it.
  { const std::lock_guard<std::mutex> hold(pool_handover_lock); }
  pool->start(task);
  return future;
}
