// The tests' clock for the session, support and update components: time moves only when the
// test advances it, and the timers fire in order of their due time, each at that time.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

#include "producttimesource.h"

namespace vtest {

class ManualTime : public ProductTimeSource {
 public:
  // The steady clock starts at `start_ms`; the wall clock reads `wallUtc` there.
  explicit ManualTime(qint64 start_ms = 0) : startMs(start_ms), steadyMs(start_ms) {}

  qint64 steadyMilliseconds() const override { return steadyMs; }
  QDateTime utcNow() const override { return wallUtc.addMSecs(steadyMs - startMs); }
  void singleShot(qint64 milliseconds, QObject *context, std::function<void()> callback) override;

  // Fires every timer due within `ms`, in order, each at its due time.
  void advance(qint64 ms);
  // Delays (from now) of the timers still waiting whose context is alive, in due order.
  std::vector<qint64> pendingDelays() const;
  int pending() const { return int(pendingDelays().size()); }
  // Moves the wall clock without moving the steady clock.
  void setUtcNow(const QDateTime &now) { wallUtc = now.addMSecs(startMs - steadyMs); }

  qint64 startMs;
  qint64 steadyMs;
  QDateTime wallUtc = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

 private:
  struct Timer {
    qint64 due;
    quint64 order;
    QPointer<QObject> context;
    std::function<void()> callback;
  };
  std::vector<Timer> timers;
  quint64 nextOrder = 0;
};

}  // namespace vtest
