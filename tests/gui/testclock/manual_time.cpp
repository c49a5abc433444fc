/*
 * Keeps timers in an unsorted list and picks the earliest due, ties by order of creation, each
 * time the clock is advanced.
 */
#include "manual_time.h"

#include <algorithm>

namespace vtest {

namespace {

template <typename T>
bool earlier(const T &a, const T &b) {
  return a.due != b.due ? a.due < b.due : a.order < b.order;
}

}  // namespace

void ManualTime::singleShot(qint64 milliseconds, QObject *context, std::function<void()> callback) {
  timers.push_back({steadyMs + std::max<qint64>(0, milliseconds), nextOrder++, context, std::move(callback)});
}

void ManualTime::advance(qint64 ms) {
  const qint64 target = steadyMs + ms;
  for (;;) {
    // A callback may add timers: look for the next one afresh each time.
    auto next = std::min_element(timers.begin(), timers.end(), earlier<Timer>);
    if (next == timers.end() || next->due > target) break;
    // Taken out before its callback runs: a callback that adds a timer may reallocate the vector
    // and invalidate next.
    Timer timer = std::move(*next);
    timers.erase(next);
    // From 0, advance(100) with a timer at 30 that re-arms for 50 fires at 30 and 80.
    steadyMs = std::max(steadyMs, timer.due);
    if (timer.context) timer.callback();
  }
  steadyMs = target;
}

std::vector<qint64> ManualTime::pendingDelays() const {
  std::vector<const Timer *> alive;
  for (const Timer &timer : timers)
    if (timer.context) alive.push_back(&timer);
  std::sort(alive.begin(), alive.end(), [](const Timer *a, const Timer *b) { return earlier(*a, *b); });
  std::vector<qint64> delays;
  for (const Timer *timer : alive) delays.push_back(timer->due - steadyMs);
  return delays;
}

}  // namespace vtest
