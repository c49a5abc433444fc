// A time source for the session tests: time moves only when the test advances it, and timers
// fire in order of their due time. GUI thread only.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

#include "producttimesource.h"

namespace product_test {

class ManualTimeSource : public ProductTimeSource {
 public:
  qint64 steadyMilliseconds() const override { return steadyMs; }
  QDateTime utcNow() const override { return wallUtc.addMSecs(steadyMs - startMs); }
  void singleShot(qint64 milliseconds, QObject *context, std::function<void()> callback) override;

  // Fires every timer due within `ms`, in order, each at its due time.
  void advance(qint64 ms);
  // Delays (from now) of the timers still waiting whose context is alive, in due order.
  std::vector<qint64> pendingDelays() const;
  // Moves the wall clock without moving the steady clock.
  void setUtcNow(const QDateTime &now) { wallUtc = now.addMSecs(startMs - steadyMs); }

  qint64 startMs = 5'000'000;
  qint64 steadyMs = startMs;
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

}  // namespace product_test
