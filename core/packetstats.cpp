// Packet statistics: loss counting from finished frames and from audio sequence numbers.
// Called on the takion thread, the decode worker, the congestion control thread and the GUI
// thread, always under the statistics mutex.
#include "vexlin/packetstats.h"

#include <cstddef>
#include <cstring>

namespace {
constexpr uint16_t kSeqWindowBits = 64;

// Leaves the mutex bytes alone, so it can run while the mutex is held, as the reset does. It
// depends on the mutex being the first member, which the assertion below enforces.
void zero_fields(vexlin_packet_stats_t *stats) {
  // Every field after the mutex.
  auto *begin = reinterpret_cast<unsigned char *>(stats) + sizeof stats->mutex;
  memset(begin, 0, sizeof *stats - sizeof stats->mutex);
}
}  // namespace

static_assert(offsetof(vexlin_packet_stats_t, mutex) == 0, "the mutex comes first");

VexlinErrorCode vexlin_packet_stats_init(vexlin_packet_stats_t *stats) {
  zero_fields(stats);
  return vexlin_mutex_init(&stats->mutex, false);
}

VexlinErrorCode vexlin_packet_stats_fini(vexlin_packet_stats_t *stats) { return vexlin_mutex_fini(&stats->mutex); }

// Unlike a get with reset, this also forgets the last sequence number, the window and the stored
// loss, so the next packet starts a new sequence.
VexlinErrorCode vexlin_packet_stats_reset(vexlin_packet_stats_t *stats) {
  VexlinErrorCode err = vexlin_mutex_lock(&stats->mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  zero_fields(stats);
  return vexlin_mutex_unlock(&stats->mutex);
}

void vexlin_packet_stats_push_generation(vexlin_packet_stats_t *stats, uint64_t received, uint64_t lost) {
  vexlin_mutex_lock(&stats->mutex);
  stats->gen_received += received;
  stats->gen_lost += lost;
  vexlin_mutex_unlock(&stats->mutex);
}

// Bit n of the window says that seq_last - n has arrived. Example: 10 starts with expected 1 and
// received 1; 13 advances by 3, giving 4 and 2; a late 11 is 2 back with its bit clear, so
// received becomes 3 and one packet, 12, counts as lost. A second 11 finds its bit set and is
// ignored.
void vexlin_packet_stats_push_seq(vexlin_packet_stats_t *stats, uint16_t seq_num) {
  vexlin_mutex_lock(&stats->mutex);
  if (!stats->seq_started) {
    stats->seq_started = true;
    stats->seq_window = (stats->seq_window << 1) | 1;
    stats->seq_expected++;
    stats->seq_received++;
    stats->seq_last = seq_num;
  } else {
    // The 16-bit difference carries over the wrap: 0 after 65535 is an advance of 1. Differences
    // above 0x7fff are taken as older packets.
    const auto advance = static_cast<uint16_t>(seq_num - stats->seq_last);
    if (advance >= 1 && advance <= 0x7fff) {
      // Shifting a 64-bit value by 64 or more is undefined, so a large jump starts a fresh window
      // instead.
      stats->seq_window = advance >= kSeqWindowBits ? 1 : (stats->seq_window << advance) | 1;
      stats->seq_expected += advance;
      stats->seq_received++;
      stats->seq_last = seq_num;
    } else {
      const auto back = static_cast<uint16_t>(stats->seq_last - seq_num);
      const uint64_t bit = back < kSeqWindowBits ? uint64_t{1} << back : 0;
      // The comparison with seq_expected keeps out packets from before the current count began, so
      // a late one from before a reset is not counted as received in the new interval.
      if (back < kSeqWindowBits && back < stats->seq_expected && !(stats->seq_window & bit)) {
        stats->seq_window |= bit;
        stats->seq_received++;
      }
    }
  }
  vexlin_mutex_unlock(&stats->mutex);
}

void vexlin_packet_stats_get(vexlin_packet_stats_t *stats, bool reset, uint64_t *received, uint64_t *lost) {
  vexlin_mutex_lock(&stats->mutex);
  const uint64_t got = stats->seq_received + stats->gen_received;
  const uint64_t missing_seq = stats->seq_expected > stats->seq_received ? stats->seq_expected - stats->seq_received : 0;
  const uint64_t missing = missing_seq + stats->gen_lost;
  *received = got;
  *lost = missing;
  // The loss is computed only here, as lost / (received + lost): 95 received and 5 lost give 0.05.
  // The last sequence number and window are kept, so a gap across the reset is still counted.
  if (reset) {
    const double total = static_cast<double>(got) + static_cast<double>(missing);
    stats->loss = total > 0 ? static_cast<double>(missing) / total : 0.0;
    stats->gen_received = 0;
    stats->gen_lost = 0;
    stats->seq_expected = 0;
    stats->seq_received = 0;
  }
  vexlin_mutex_unlock(&stats->mutex);
}

// Returns the share from the last get with reset, not a live value; it is 0 before the first one.
double vexlin_packet_stats_loss(vexlin_packet_stats_t *stats) {
  vexlin_mutex_lock(&stats->mutex);
  const double loss = stats->loss;
  vexlin_mutex_unlock(&stats->mutex);
  return loss;
}
