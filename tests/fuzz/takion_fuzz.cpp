// libFuzzer target: the stream transport's audio/video header parsers of versions 7, 9 and 12
// and the MAC rule over datagrams from the console, each on an exactly sized copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gkcrypt.h"
#include "takion.h"

namespace {

vexlin_gkcrypt_t *cipher() {
  // Set up once, on the first call, and shared by later inputs; if that fails, the MAC call runs
  // with a null cipher.
  static vexlin_gkcrypt_t crypt{};
  static bool ready = [] {
    const uint8_t key[16] = {7};
    const uint8_t secret[32] = {9};
    return vexlin_gkcrypt_init(&crypt, nullptr, 0, VEXLIN_GKCRYPT_INDEX_REMOTE, key, secret) == VEXLIN_ERR_SUCCESS;
  }();
  return ready ? &crypt : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One byte for an empty input: malloc(0) may return null, which would look like a failed
  // allocation.
  uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (!copy) return 0;
  vexlin_key_state_t state;
  vexlin_key_state_init(&state);
  const vexlin_takion_av_packet_parse_t parsers[] = {vexlin_takion_v7_av_packet_parse,
                                                     vexlin_takion_v9_av_packet_parse,
                                                     vexlin_takion_v12_av_packet_parse};
  for (vexlin_takion_av_packet_parse_t parse : parsers) {
    // Restores the input in case the parser before wrote into the buffer.
    if (size) memcpy(copy, data, size);
    vexlin_takion_av_packet_t packet;
    // An accepted payload must end exactly where the datagram does: with size 20 and data at copy
    // + 12, data_size must be 8.
    if (parse(&packet, &state, copy, size) == VEXLIN_ERR_SUCCESS &&
        (packet.data < copy || packet.data + packet.data_size != copy + size))
      abort();
  }
  if (size) memcpy(copy, data, size);
  // state.prev is read after all three parsers have used the state.
  vexlin_takion_packet_mac(cipher(), copy, size, state.prev, nullptr, nullptr);
  free(copy);
  return 0;
}
