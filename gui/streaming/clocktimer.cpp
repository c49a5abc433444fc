// Single-shot timers on the process clock; see clocktimer.h.
#include "clocktimer.h"

#include <QTimer>

#include "platform/clock.h"

namespace {
// Runs a callback once after a delay, using a plain Qt timer on the real clock or a repeating poll
// that rereads the manual clock until the deadline.
constexpr int kManualPollMs = 2;
}

void ClockSingleShot(QObject *context, uint64_t delay_ms, std::function<void()> fn) {
  if (!platform::clock_is_manual()) {
    QTimer::singleShot(static_cast<int>(delay_ms), Qt::CoarseTimer, context, std::move(fn));
    return;
  }
  const uint64_t deadline = platform::clock_now_us() + delay_ms * 1000;
  auto *poll = new QTimer(context);
  poll->setInterval(kManualPollMs);
  QObject::connect(poll, &QTimer::timeout, context, [poll, deadline, fn = std::move(fn)] {
    if (platform::clock_now_us() < deadline) return;
    // Stopped before `fn` runs, so an event loop inside it cannot fire the callback twice.
    poll->stop();
    poll->deleteLater();
    fn();
  });
  poll->start();
}
