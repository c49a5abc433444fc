// Single-shot timers of seconds that follow the process clock (platform/clock.h): with the test
// clock on they fire once a test has moved the clock past their deadline, so waits of seconds
// run at once and deterministically. GUI thread.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>

// Calls `fn` on `context`'s thread `delay_ms` after now; nothing when `context` is gone first.
void ClockSingleShot(QObject *context, uint64_t delay_ms, std::function<void()> fn);
