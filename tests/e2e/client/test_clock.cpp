// The test clock of the process, reachable from the C client.
#include "test_clock.h"

#include "platform/clock.h"

extern "C" void vantro_e2e_clock_manual(void) { platform::clock_set_manual(true); }

extern "C" void vantro_e2e_clock_advance_ms(unsigned long long ms) { platform::clock_advance_us(ms * 1000u); }

extern "C" unsigned long long vantro_e2e_clock_now_ms(void) { return platform::clock_now_us() / 1000u; }
