// Monotonic clock of the process, with a manual test clock that tests can switch on.
// In manual mode time moves only when a test advances it; waits of the core then sleep in
// short real slices and re-read the manual time, so long timers run fast and deterministically.
#pragma once
#include <cstdint>

namespace platform {

// Microseconds since an arbitrary start; never decreases.
uint64_t clock_now_us();

// Test clock. Turning it on freezes time at the current value.
void clock_set_manual(bool on);
bool clock_is_manual();
void clock_advance_us(uint64_t us);

// How long a wait may sleep in one real slice before it re-reads the clock, in ms.
// Without the test clock this is the whole remaining time.
uint64_t clock_wait_slice_ms(uint64_t remaining_ms);

}  // namespace platform
