// Work handed to a Qt thread pool, and its result handed back, under a lock of ours.
//
// Qt's pool passes a task to a pool thread behind its queue's lock, and a future watcher's
// finished event travels through Qt's event queue: both are Qt's own futex-based locks, which the
// thread sanitizer does not see (Debian's Qt is not built with it). pool_handover_lock is one it
// sees. RunOnPool takes it once after the task is made and the task takes it before the work, so
// what the starting thread did before is ordered before the work; a PoolResult passes the result
// back under it, so what the work did before put is ordered after take.
//
// The lock is in static storage: a pool thread may take a task from the queue with no hand-over
// the sanitizer sees since it last met the starting thread, so a lock made in between would be
// first touched unordered. QtConcurrent::run cannot be used so: its task object is made by Qt's
// header templates in the caller's code and read on the pool thread before any code of ours.
//
// Any thread; the work runs on a thread of the pool given.
#pragma once

#include <QFuture>
#include <QThreadPool>

#include <functional>
#include <mutex>
#include <utility>

inline constinit std::mutex pool_handover_lock;

// Starts work on pool; the future finishes once the work has returned (work must not throw).
QFuture<void> RunOnPool(QThreadPool *pool, std::function<void()> work);

// One value handed from the work to the thread that waits for its future, under pool_handover_lock.
template <typename T>
class PoolResult {
 public:
  void put(T value) {
    const std::lock_guard<std::mutex> hold(pool_handover_lock);
    value_ = std::move(value);
  }
  T take() {
    const std::lock_guard<std::mutex> hold(pool_handover_lock);
    return std::exchange(value_, T());
  }

 private:
  T value_{};
};
