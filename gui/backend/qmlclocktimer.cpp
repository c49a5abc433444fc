// A QML timer on the process clock; see qmlclocktimer.h.
#include "qmlclocktimer.h"

#include <QtQml>

#include <algorithm>

#include "platform/clock.h"

namespace {
// How often a wait on the test clock looks at it.
constexpr int kManualPollMs = 2;
}  // namespace

QmlClockTimer::QmlClockTimer(QObject *parent) : QObject(parent) {
  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, &QmlClockTimer::onTick);
}

void QmlClockTimer::registerQmlType(const char *module) { qmlRegisterType<QmlClockTimer>(module, 1, 0, "ClockTimer"); }

void QmlClockTimer::setInterval(int ms) {
  if (ms == interval_) return;
  interval_ = ms;
  // As QML's Timer: a running timer starts its interval again.
  if (running_ && complete_) arm();
  emit intervalChanged();
}

void QmlClockTimer::setRunning(bool on) {
  if (on == running_) return;
  running_ = on;
  if (!complete_) return;  // started at completion, as QML's Timer is
  if (on)
    arm();
  else
    timer_.stop();
  emit runningChanged();
}

void QmlClockTimer::setRepeat(bool on) {
  if (on == repeat_) return;
  repeat_ = on;
  emit repeatChanged();
}

void QmlClockTimer::restart() {
  if (!running_) {
    setRunning(true);
    return;
  }
  arm();
}

void QmlClockTimer::componentComplete() {
  complete_ = true;
  if (!running_) return;
  arm();
  emit runningChanged();
}

void QmlClockTimer::arm() {
  manual_ = platform::clock_is_manual();
  if (manual_) {
    deadline_us_ = platform::clock_now_us() + uint64_t(std::max(0, interval_)) * 1000;
    timer_.setSingleShot(false);
    timer_.start(kManualPollMs);
    return;
  }
  timer_.setSingleShot(!repeat_);
  timer_.start(std::max(0, interval_));
}

void QmlClockTimer::onTick() {
  if (manual_) {
    if (platform::clock_now_us() < deadline_us_) return;
    if (repeat_)
      deadline_us_ += uint64_t(std::max(1, interval_)) * 1000;
    else
      timer_.stop();
  } else if (!repeat_) {
    timer_.stop();
  }
  if (!repeat_) {
    running_ = false;
    emit runningChanged();
  }
  emit triggered();
}
