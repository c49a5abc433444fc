// The end of a booked span as a point on this computer's monotonic clock, so that a wrong or
// changing wall clock neither shortens nor lengthens it. Only the span between two service
// times counts. Used on the GUI thread only.
#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <functional>

class ProductSessionDeadline {
 public:
  using Clock = std::function<qint64()>;

  // An empty clock means steadyNowMilliseconds.
  explicit ProductSessionDeadline(Clock clock = {});

  // Starts the deadline at now + (end - reference), both in UTC, floored at 0 and saturating
  // at the largest 64-bit value. Either time invalid: not valid, false, the clock not read.
  bool start(const QDateTime &reference, const QDateTime &end);
  // A negative duration counts as 0.
  void startForDuration(qint64 milliseconds);
  void clear();

  bool isValid() const { return valid; }
  bool hasExpired() const;
  qint64 remainingMilliseconds() const;
  // Rounded up, capped at 2147483647.
  qint32 remainingSeconds() const;

  // The steady clock in whole milliseconds, truncated.
  static qint64 steadyNowMilliseconds();

 private:
  void startFromSpan(qint64 spanMs);

  Clock clock;
  qint64 deadlineMs = 0;
  bool valid = false;
};
