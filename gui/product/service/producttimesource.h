// The session components' view of time: the steady clock their deadlines run on, the wall
// clock in UTC they compare the service's times with, and the single-shot timers of their
// waits. The system source uses Qt's timers and clocks; tests hand in a manual one so that
// waits of seconds or minutes pass at once. GUI thread only.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QtGlobal>

#include <functional>

class ProductTimeSource {
 public:
  virtual ~ProductTimeSource() = default;

  // Whole milliseconds of a monotonic clock.
  virtual qint64 steadyMilliseconds() const = 0;
  // The computer's wall clock, in UTC.
  virtual QDateTime utcNow() const = 0;
  // Calls `callback` once after `milliseconds` on the GUI thread, unless `context` is
  // destroyed first.
  virtual void singleShot(qint64 milliseconds, QObject *context, std::function<void()> callback) = 0;

  // A clock function for ProductSessionDeadline; the source must outlive the deadline.
  std::function<qint64()> steadyClock() const {
    return [this] { return steadyMilliseconds(); };
  }

  // The process-wide source on Qt's timers, the steady clock and the system clock.
  static ProductTimeSource *system();
};
