// The protocol's time and message limits, injectable so that unit tests can shorten them,
// and the one-shot timer the device keeps per event. The hooks and expiry handlers that use
// them are members of the device core (wg_timers.cpp); they run under the device lock.
#pragma once
#include <cstddef>
#include <cstdint>

namespace transport::wg {

struct TimerConfig {
  uint64_t rekey_after_time_us = 120'000'000;
  uint64_t reject_after_time_us = 180'000'000;
  uint64_t rekey_attempt_time_us = 90'000'000;
  uint64_t rekey_timeout_us = 5'000'000;
  uint64_t keepalive_timeout_us = 10'000'000;
  uint64_t cookie_refresh_time_us = 120'000'000;
  uint64_t handshake_jitter_max_us = 333'000;  // random extra delay of each retry, below this
  // Until the peer's first handshake completes, an unanswered initiation is retried this soon,
  // doubling up to rekey_timeout_us (0: every retry waits rekey_timeout_us): a tunnel that comes
  // up under a 2 s console probe must see a second attempt when the first datagram is lost.
  uint64_t first_handshake_retry_us = 500'000;
  uint64_t rekey_after_messages = uint64_t{1} << 60;
  uint64_t reject_after_messages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
  size_t max_staged_packets = 128;

  uint64_t zero_key_material_us() const { return 3 * reject_after_time_us; }
  uint64_t max_handshake_attempts() const { return rekey_attempt_time_us / rekey_timeout_us; }
};

struct Timer {
  bool armed = false;
  uint64_t at_us = 0;

  void Arm(uint64_t now_us, uint64_t delay_us) { armed = true; at_us = now_us + delay_us; }
  void Stop() { armed = false; }
  bool Due(uint64_t now_us) const { return armed && now_us >= at_us; }
};

}  // namespace transport::wg
