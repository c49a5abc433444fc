// Port allocation test: up to four STUN answers from one socket, compared to learn by how
// much the NAT steps external ports between destinations, and whether it picks them at
// random. Caller's thread only.
#include <cstring>

#include "remote/stun.h"

namespace {

constexpr int kSlots = 4;

struct Slot {
  char addr[VEXLIN_STUN_ADDR_SIZE];
  uint16_t port;
};

// Signed difference of two 16-bit ports, wrapping.
int32_t diff(uint16_t later, uint16_t earlier) { return static_cast<int16_t>(static_cast<uint16_t>(later - earlier)); }

bool same(const Slot &a, const Slot &b) { return strcmp(a.addr, b.addr) == 0; }

// Two measurements of the increment that should agree: when they don't, the NAT allocates
// at random, and the first stands unless it is 0.
void compare(vexlin_log_t *log, int32_t *increment, int32_t second, bool *random_allocation) {
  if (*increment == second) return;
  *random_allocation = true;
  VEXLIN_LOGW(log, "Got different allocation increment calculations from different ports.\nIncrement0: %d, Increment1: %d",
              *increment, second);
  if (*increment == 0) *increment = second;
}

const char *k3Same = "Calculating packet allocation based on 3 responses with the same address";
const char *k2Same = "Calculating packet allocation based on 2 responses with the same address";
const char *kNotEnoughSame =
    "Couldn't determine packet allocation because not enough STUN servers responded with the same address.";

int32_t three_answers(vexlin_log_t *log, const Slot *s, bool *random_allocation) {
  int32_t inc = 0;
  if (same(s[0], s[1]) && same(s[1], s[2])) {
    VEXLIN_LOGW(log, "%s", k3Same);
    inc = diff(s[1].port, s[0].port);
    compare(log, &inc, diff(s[2].port, s[1].port), random_allocation);
  } else if (same(s[0], s[1])) {
    VEXLIN_LOGW(log, "%s", k2Same);
    inc = diff(s[1].port, s[0].port);
  } else if (same(s[0], s[2])) {
    VEXLIN_LOGW(log, "%s", k2Same);
    inc = diff(s[2].port, s[0].port) / 2;
  } else if (same(s[1], s[2])) {
    VEXLIN_LOGW(log, "%s", k2Same);
    inc = diff(s[2].port, s[1].port);
  } else {
    VEXLIN_LOGW(log, "Got 3 different addresses between 3 responses, using 3rd one...");
    VEXLIN_LOGW(log, "%s", kNotEnoughSame);
  }
  return inc;
}

int32_t four_same(vexlin_log_t *log, const Slot *s, bool *random_allocation) {
  VEXLIN_LOGI(log, "Calculating packet allocation based on 4 responses with the same address");
  int32_t d01 = diff(s[1].port, s[0].port), d12 = diff(s[2].port, s[1].port), d23 = diff(s[3].port, s[2].port);
  if (d01 == d12 && d12 == d23) {
    VEXLIN_LOGV(log, "Got 3 idential allocation increment calculations out of 3,\nIncrement %d", d01);
    return d01;
  }
  const char *two = "Got 2 idential allocation increment calculations out of 3 from different ports.\n"
                    "Increment 0: %d, Increment 1: %d, Increment 2: %d";
  if (d01 == d12 || d01 == d23) {
    VEXLIN_LOGV(log, two, d01, d12, d23);
    return d01;
  }
  if (d12 == d23) {
    VEXLIN_LOGV(log, two, d01, d12, d23);
    return d12;
  }
  *random_allocation = true;
  VEXLIN_LOGW(log, "Got different allocation increment calculations from different ports.\n"
                   "Increment 0: %d, Increment 1: %d, Increment 2: %d", d01, d12, d23);
  return d01 != 0 ? d01 : d12;
}

int32_t four_answers(vexlin_log_t *log, const Slot *s, bool *random_allocation) {
  const bool s01 = same(s[0], s[1]), s02 = same(s[0], s[2]), s03 = same(s[0], s[3]);
  const bool s12 = same(s[1], s[2]), s13 = same(s[1], s[3]), s23 = same(s[2], s[3]);
  const uint16_t p0 = s[0].port, p1 = s[1].port, p2 = s[2].port, p3 = s[3].port;
  int32_t inc = 0;
  if (s01 && s12 && s23) return four_same(log, s, random_allocation);
  if (s01 && s12) {
    VEXLIN_LOGW(log, "%s", k3Same);
    inc = diff(p1, p0);
    compare(log, &inc, diff(p2, p1), random_allocation);
  } else if (s01 && s13) {
    VEXLIN_LOGW(log, "%s", k3Same);
    inc = diff(p1, p0);
    compare(log, &inc, diff(p3, p1) / 2, random_allocation);
  } else if (s01) {
    VEXLIN_LOGW(log, "%s", k2Same);
    inc = diff(p1, p0);
  } else if (s02 && s23) {
    VEXLIN_LOGW(log, "%s", k3Same);
    inc = diff(p3, p2);
    compare(log, &inc, diff(p2, p0) / 2, random_allocation);
  } else if (s02) {
    VEXLIN_LOGW(log, "%s", k2Same);
    inc = diff(p2, p0) / 2;
  } else if (s03) {
    VEXLIN_LOGW(log, "%s", k2Same);
    inc = diff(p3, p0) / 3;
  } else if (s12 && s23) {
    VEXLIN_LOGW(log, "%s", k3Same);
    inc = diff(p3, p2);
    compare(log, &inc, diff(p2, p1), random_allocation);
  } else if (s12) {
    VEXLIN_LOGW(log, "%s", k2Same);
    inc = diff(p2, p1);
  } else if (s13) {
    VEXLIN_LOGW(log, "%s", k2Same);
    inc = diff(p3, p1) / 2;
  } else if (s23) {
    VEXLIN_LOGW(log, "%s", k2Same);
    inc = diff(p3, p2);
  } else {
    VEXLIN_LOGW(log, "Got 4 different addresses between 4 responses, using 4th one...");
    VEXLIN_LOGW(log, "%s", kNotEnoughSame);
  }
  return inc;
}

// Queries one server into the first empty slot.
void query(vexlin_log_t *log, const vexlin_holepunch_stun_server_t *server, Slot *slots, int *filled,
           vexlin_socket_t *sock) {
  Slot &slot = slots[*filled];
  slot.port = 0;
  slot.addr[0] = '\0';
  uint16_t port = 0;
  if (vexlin_stun_get_external_address_from_server(log, server, slot.addr, &port, sock, true)) {
    slot.port = port;
    VEXLIN_LOGV(log, "Got response from STUN server %s:%d", server->host, server->port);
  } else {
    VEXLIN_LOGW(log, "Failed to get external address from %s:%d, retrying with another STUN server...", server->host,
                server->port);
  }
  if (slot.port != 0) (*filled)++;
}

}  // namespace

bool vexlin_stun_port_allocation_test(vexlin_log_t *log, char *address, uint16_t *port, int32_t *allocation_increment,
                               bool *random_allocation, const vexlin_holepunch_stun_server_t *server_list,
                               size_t num_servers, vexlin_socket_t *sock) {
  Slot slots[kSlots] = {};
  int filled = 0;
  for (size_t i = 0; i < num_servers && filled < kSlots && *sock != VEXLIN_INVALID_SOCKET; i++)
    query(log, &server_list[i], slots, &filled, sock);
  if (filled < kSlots && *sock != VEXLIN_INVALID_SOCKET) {
    vexlin_stun_shuffle_builtin_servers();
    for (size_t i = 0; i < VEXLIN_STUN_BUILTIN_SERVERS && filled < kSlots && *sock != VEXLIN_INVALID_SOCKET; i++)
      query(log, &vexlin_stun_servers[i], slots, &filled, sock);
  }
  if (filled == 0) {
    VEXLIN_LOGE(log, "Failed to get external address from any STUN server.");
    return false;
  }

  bool random = false;
  int32_t inc = 0;
  const Slot *last = &slots[filled - 1];
  uint16_t ext_port = last->port;
  switch (filled) {
    case 1:
      VEXLIN_LOGW(log, "Only 1 STUN server responded for packet allocation calculation.");
      VEXLIN_LOGW(log, "Couldn't determine packet allocation because not enough STUN servers responded.");
      break;
    case 2:
      VEXLIN_LOGW(log, "Only 2 STUN servers responded for packet allocation calculation.");
      if (same(slots[0], slots[1])) {
        inc = diff(slots[1].port, slots[0].port);
      } else {
        VEXLIN_LOGW(log, "Got different addresses between 2 responses, using 2nd one...");
        VEXLIN_LOGW(log, "Couldn't determine packet allocation because not enough STUN servers responded with the "
                         "same address defaulting to 0.");
      }
      ext_port = static_cast<uint16_t>(slots[1].port + 2 * inc);
      break;
    case 3:
      VEXLIN_LOGW(log, "Only 3 STUN servers responded for packet allocation calculation.");
      inc = three_answers(log, slots, &random);
      ext_port = static_cast<uint16_t>(slots[2].port + inc);
      break;
    default:
      inc = four_answers(log, slots, &random);
      break;
  }
  memcpy(address, last->addr, VEXLIN_STUN_ADDR_SIZE);
  *port = ext_port;
  *allocation_increment = inc;
  if (random) *random_allocation = true;
  return true;
}
