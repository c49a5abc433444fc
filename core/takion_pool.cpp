// The stream transport's pools of received datagram buffers and video reorder entries, so that
// a steady stream allocates nothing per datagram. Receive thread "Vexlin Takion" only.
#include <cstdlib>

#include "takion_internal.h"
#include "takion.h"

namespace {

// Keeps released memory in two stacks, one of datagram buffers and one of video entries; take
// hands out the block given back last and calls malloc only when the stack is empty. Blocks come
// with their old contents. There is no lock: in direct mode the tunnel's thread calls in too, with
// direct_mutex held.
void *take(void **pool, size_t *count, size_t size) {
  if (*count > 0) return pool[--*count];
  return malloc(size);
}

void give(void **pool, size_t *count, void *item) {
  if (!item) return;
  if (*count < VEXLIN_TAKION_POOL_SIZE) {
    pool[(*count)++] = item;
    return;
  }
  free(item);
}

void drain(void **pool, size_t *count) {
  while (*count > 0) free(pool[--*count]);
}

}  // namespace

uint8_t *vexlin_takion_packet_alloc(vexlin_takion_t *takion) {
  return static_cast<uint8_t *>(take(takion->packet_pool, &takion->packet_pool_count, VEXLIN_TAKION_RECV_BUF_SIZE));
}

// The buffer is reused at full size, so it must come from vexlin_takion_packet_alloc.
void vexlin_takion_packet_free(vexlin_takion_t *takion, uint8_t *packet) {
  give(takion->packet_pool, &takion->packet_pool_count, packet);
}

vexlin_takion_av_entry_t *vexlin_takion_av_entry_alloc(vexlin_takion_t *takion) {
  return static_cast<vexlin_takion_av_entry_t *>(
      take(takion->av_entry_pool, &takion->av_entry_pool_count, sizeof(vexlin_takion_av_entry_t)));
}

// Gives back the entry alone; its packet must be released before.
void vexlin_takion_av_entry_free(vexlin_takion_t *takion, vexlin_takion_av_entry_t *entry) {
  give(takion->av_entry_pool, &takion->av_entry_pool_count, entry);
}

void vexlin_takion_pools_init(vexlin_takion_t *takion) {
  takion->packet_pool_count = 0;
  takion->av_entry_pool_count = 0;
}

// Frees just what was given back, so packets still held must be released first, as free_postponed
// does.
void vexlin_takion_pools_fini(vexlin_takion_t *takion) {
  drain(takion->packet_pool, &takion->packet_pool_count);
  drain(takion->av_entry_pool, &takion->av_entry_pool_count);
}
