/*
 * The process's test clock for the C client: the tunnel's timers (the console probe's
 * 2 seconds, the tunnel's deadline) run on it, so the client moves time instead of sleeping.
 * Once switched on it stays on for the rest of the run, since switching off would send time back.
 */
#ifndef VANTRO_E2E_TEST_CLOCK_H
#define VANTRO_E2E_TEST_CLOCK_H

#ifdef __cplusplus
extern "C" {
#endif

void vantro_e2e_clock_manual(void);
void vantro_e2e_clock_advance_ms(unsigned long long ms);
unsigned long long vantro_e2e_clock_now_ms(void);

#ifdef __cplusplus
}
#endif

#endif
