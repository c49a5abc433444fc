// Session deadline on the monotonic clock (GUI thread).
#include "productsessiondeadline.h"

#include <chrono>
#include <limits>

namespace {
constexpr qint64 kMaxDeadline = std::numeric_limits<qint64>::max();
}

ProductSessionDeadline::ProductSessionDeadline(Clock clockFunction)
    : clock(clockFunction ? std::move(clockFunction) : Clock(&ProductSessionDeadline::steadyNowMilliseconds)) {}

qint64 ProductSessionDeadline::steadyNowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void ProductSessionDeadline::startFromSpan(qint64 spanMs) {
  if (spanMs < 0)
    spanMs = 0;
  const qint64 now = clock();
  // now + span without overflow; a clock below zero cannot overflow upwards here.
  deadlineMs = (now > 0 && spanMs > kMaxDeadline - now) ? kMaxDeadline : now + spanMs;
  valid = true;
}

bool ProductSessionDeadline::start(const QDateTime &reference, const QDateTime &end) {
  if (!reference.isValid() || !end.isValid()) {
    clear();
    return false;
  }
  startFromSpan(reference.toUTC().msecsTo(end.toUTC()));
  return true;
}

void ProductSessionDeadline::startForDuration(qint64 milliseconds) { startFromSpan(milliseconds); }

void ProductSessionDeadline::clear() {
  valid = false;
  deadlineMs = 0;
}

bool ProductSessionDeadline::hasExpired() const { return valid && clock() >= deadlineMs; }

qint64 ProductSessionDeadline::remainingMilliseconds() const {
  if (!valid)
    return 0;
  const qint64 now = clock();
  if (now >= deadlineMs)
    return 0;
  // deadlineMs > now; the difference of two values of one sign cannot overflow, and a clock
  // below zero against a saturated deadline is clamped.
  if (now < 0 && deadlineMs > kMaxDeadline + now)
    return kMaxDeadline;
  return deadlineMs - now;
}

qint32 ProductSessionDeadline::remainingSeconds() const {
  const qint64 ms = remainingMilliseconds();
  const qint64 seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  return seconds > std::numeric_limits<qint32>::max() ? std::numeric_limits<qint32>::max() : qint32(seconds);
}
