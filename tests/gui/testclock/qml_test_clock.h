// The process's test clock in Qt Quick tests: switched on, time moves only when the test advances
// it, and the interface's ClockTimers fire once it has passed their deadline.
#pragma once

#include <QObject>

#include <cstdint>

#include "platform/clock.h"

class QmlTestClock : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // On freezes the clock at the present time; off returns to the real clock.
  Q_INVOKABLE void use(bool on) { platform::clock_set_manual(on); }
  Q_INVOKABLE void advance(int ms) { platform::clock_advance_us(uint64_t(ms) * 1000); }
};
