// Monotonic clock over CLOCK_MONOTONIC, with the manual test clock.
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {
std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_us{0};

uint64_t real_now_us() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

uint64_t clock_now_us() {
  if (g_manual.load(std::memory_order_acquire)) return g_manual_us.load(std::memory_order_acquire);
  return real_now_us();
}

void clock_set_manual(bool on) {
  if (on) g_manual_us.store(real_now_us(), std::memory_order_release);
  g_manual.store(on, std::memory_order_release);
}

bool clock_is_manual() { return g_manual.load(std::memory_order_acquire); }

void clock_advance_us(uint64_t us) { g_manual_us.fetch_add(us, std::memory_order_acq_rel); }

uint64_t clock_wait_slice_ms(uint64_t remaining_ms) {
  if (!clock_is_manual()) return remaining_ms;
  return remaining_ms < 1 ? remaining_ms : 1;
}

}  // namespace platform
