// The candidate offer: sockets, local address, UPnP mapping or STUN, and the OFFER message
// that the next hole punch sends. Runs on the session's caller thread.
#include "holepunch_internal.h"
#include "vexlin/holepunch_offer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/socket.h"
#include "remote/holepunch_upnp.h"
#include "remote/stun.h"

namespace {

constexpr int kStun = 0, kStatic = 1, kLocal = 2;

void set_candidate(vexlin_holepunch_candidate_t *c, VexlinHolepunchCandidateType type, const char *addr,
                   uint16_t port) {
  memset(c, 0, sizeof *c);
  c->type = type;
  snprintf(c->addr, sizeof c->addr, "%s", addr ? addr : "");
  snprintf(c->addr_mapped, sizeof c->addr_mapped, "0.0.0.0");
  c->port = port;
  c->port_mapped = 0;
}

void close_sock(vexlin_socket_t *s) {
  if (*s == VEXLIN_INVALID_SOCKET) return;
  platform::socket_close(*s);
  *s = VEXLIN_INVALID_SOCKET;
}

// Steps 2 and 3: the IPv4 socket on a fresh port and the IPv6 socket on the same port.
VexlinErrorCode open_sockets(vexlin_holepunch_session_t *session, uint16_t *local_port) {
  vexlin_log_t *log = session->log;
  const int one = 1;
  vexlin_socket_t s4 = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s4 == VEXLIN_INVALID_SOCKET) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: Creating ipv4 socket failed");
    return VEXLIN_ERR_UNKNOWN;
  }
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  socklen_t len = sizeof a4;
  if (setsockopt(s4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: setsockopt(SO_REUSEADDR) for ipv4 socket failed with error%d", errno);
    close_sock(&s4);
    return VEXLIN_ERR_UNKNOWN;
  }
  if (bind(s4, reinterpret_cast<sockaddr *>(&a4), sizeof a4) != 0) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: Binding ipv4 socket failed with error %d", errno);
    close_sock(&s4);
    return VEXLIN_ERR_UNKNOWN;
  }
  if (getsockname(s4, reinterpret_cast<sockaddr *>(&a4), &len) != 0) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: Getting ipv4 socket name failed with error %d", errno);
    close_sock(&s4);
    return VEXLIN_ERR_UNKNOWN;
  }
  *local_port = ntohs(a4.sin_port);

  vexlin_socket_t s6 = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (s6 == VEXLIN_INVALID_SOCKET) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: Creating ipv6 socket failed with error %d", errno);
    close_sock(&s4);
    return VEXLIN_ERR_UNKNOWN;
  }
  if (setsockopt(s6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: setsockopt(SO_REUSEADDR) for ipv6 socket failed with error %d", errno);
    close_sock(&s4);
    close_sock(&s6);
    return VEXLIN_ERR_UNKNOWN;
  }
  // IPv6 only, so that the IPv4 socket alone receives what comes to the shared port.
  setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  a6.sin6_port = htons(*local_port);
  if (bind(s6, reinterpret_cast<sockaddr *>(&a6), sizeof a6) != 0) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: Binding ipv6 socket failed with error %d", errno);
    close_sock(&s4);
    close_sock(&s6);
    return VEXLIN_ERR_UNKNOWN;
  }
  session->ipv4_sock = s4;
  session->ipv6_sock = s6;
  return VEXLIN_ERR_SUCCESS;
}

// Step 6 for a machine without gateway: the adapter list.
void local_address_from_adapters(vexlin_log_t *log, char *out) {
  std::vector<platform::Adapter> adapters;
  int error = 0;
  if (!platform::adapters_list(&adapters, &error)) {
    if (error == ENOMEM)
      VEXLIN_LOGE(log, "Error allocating memory needed to call GetAdaptersinfo\n");
    else
      VEXLIN_LOGE(log, "GetAdaptersInfo failed with error: %d\n", error);
    return;
  }
  std::string addr = vexlin_holepunch_pick_local_address(adapters);
  if (addr.empty()) {
    VEXLIN_LOGE(log, "Couldn't find a valid local address!");
    return;
  }
  snprintf(out, VEXLIN_HOLEPUNCH_ADDR_SIZE, "%s", addr.c_str());
}

// Step 8 for later offers: one answer from the fetched list or the shuffled built-in table.
bool external_address_by_stun(vexlin_holepunch_session_t *session, char *addr, uint16_t *port) {
  vexlin_log_t *log = session->log;
  for (size_t i = 0; i < session->num_stun_servers && session->ipv4_sock != VEXLIN_INVALID_SOCKET; i++) {
    const vexlin_holepunch_stun_server_t *s = &session->stun_server_list[i];
    if (vexlin_stun_get_external_address_from_server(log, s, addr, port, &session->ipv4_sock, true)) return true;
    VEXLIN_LOGW(log, "Failed to get external address from %s:%d, retrying with another STUN server...", s->host, s->port);
  }
  if (session->ipv4_sock != VEXLIN_INVALID_SOCKET) {
    vexlin_stun_shuffle_builtin_servers();
    for (size_t i = 0; i < VEXLIN_STUN_BUILTIN_SERVERS && session->ipv4_sock != VEXLIN_INVALID_SOCKET; i++) {
      const vexlin_holepunch_stun_server_t *s = &vexlin_stun_servers[i];
      if (vexlin_stun_get_external_address_from_server(log, s, addr, port, &session->ipv4_sock, true)) return true;
      VEXLIN_LOGW(log, "Failed to get external address from %s:%d, retrying with another STUN server...", s->host, s->port);
    }
  }
  VEXLIN_LOGE(log, "Failed to get external address from any STUN server.");
  return false;
}

// Drops what an offer keeps in the session until it is punched: the candidates and the sockets.
void drop_offer_leftovers(vexlin_holepunch_session_t *session) {
  free(session->local_candidate);
  free(session->external_candidate);
  session->local_candidate = nullptr;
  session->external_candidate = nullptr;
  close_sock(&session->ipv4_sock);
  close_sock(&session->ipv6_sock);
}

vexlin_holepunch_candidate_t *copy_candidate(const vexlin_holepunch_candidate_t &c) {
  auto *out = static_cast<vexlin_holepunch_candidate_t *>(malloc(sizeof c));
  if (out) *out = c;
  return out;
}

}  // namespace

std::string vexlin_holepunch_pick_local_address(const std::vector<platform::Adapter> &adapters) {
  std::string chosen;
  for (const platform::Adapter &a : adapters) {
    if (a.kind != platform::AdapterKind::Ethernet && a.kind != platform::AdapterKind::Wireless) continue;
    for (const std::string &addr : a.ipv4_addresses) {
      if (addr.empty() || addr == "0.0.0.0") continue;
      chosen = addr;
      if (a.kind == platform::AdapterKind::Wireless) return chosen;
      break;
    }
  }
  return chosen;
}

uint16_t vexlin_holepunch_guessed_port(uint16_t stun_port, int k) {
  int p;
  if (k == 0) {
    p = stun_port;
    if (p < 1024) p += 64511;
    return static_cast<uint16_t>(p);
  }
  p = (k % 2) ? stun_port + (k + 1) / 2 : stun_port - k / 2;
  if (p < 1024) p += 64511;
  if (p > 65535) p -= 16384;
  return static_cast<uint16_t>(p);
}

std::vector<vexlin_holepunch_candidate_t> vexlin_holepunch_stun_candidates(vexlin_log_t *log, const char *external_addr,
                                                                    uint16_t stun_port, const char *local_addr,
                                                                    uint16_t local_port, int32_t *increment,
                                                                    bool *random_allocation, bool force_port_guessing,
                                                                    int guessed_ports) {
  std::vector<vexlin_holepunch_candidate_t> out;
  vexlin_holepunch_candidate_t c;
  auto add_guesses = [&] {
    for (int k = 0; k < guessed_ports; k++) {
      set_candidate(&c, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, external_addr, vexlin_holepunch_guessed_port(stun_port, k));
      out.push_back(c);
    }
  };
  if (*increment == 0 && local_port == stun_port) {
    // The NAT keeps ports: nothing to guess.
  } else if (*increment == 0 && !force_port_guessing) {
    set_candidate(&c, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, external_addr, stun_port);
    out.push_back(c);
  } else if (*increment == 0) {
    VEXLIN_LOGI(log,
                "holepunch_session_create_offer: Port rewriting NAT detected (local_port %u != stun_port %u with "
                "increment 0), forcing random allocation with %d guesses",
                local_port, stun_port, guessed_ports);
    *random_allocation = true;
    *increment = 1;
    add_guesses();
  } else if (*random_allocation) {
    VEXLIN_LOGI(log, "Initiating random allocation guesses with %d guesses", guessed_ports);
    add_guesses();
  } else {
    int prev = stun_port;
    for (int i = 0; i < 8; i++) {
      int p = prev + *increment;
      if (prev >= 1024 && p < 1024)
        p += 64511;
      else if (p < 1)
        p += 65535;
      if (p > 65535) p -= 64511;
      set_candidate(&c, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, external_addr, static_cast<uint16_t>(p));
      out.push_back(c);
      prev = p;
    }
  }
  set_candidate(&c, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, external_addr, local_port);
  out.push_back(c);
  set_candidate(&c, VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, local_addr, local_port);
  out.push_back(c);
  return out;
}

VexlinErrorCode vexlin_holepunch_session_create_offer(vexlin_holepunch_session_t *session) {
  vexlin_log_t *log = session->log;
  // Step 1: what an earlier offer left behind.
  if (session->our_offer_msg) {
    VEXLIN_LOGW(log, "Overwriting previously unsent offer message. Make sure you're punching the control hole before "
                     "the data hole!");
    vexlin_holepunch_session_message_free(session->our_offer_msg);
    session->our_offer_msg = nullptr;
  }
  if (session->local_candidate || session->external_candidate) {
    VEXLIN_LOGW(log, "Overwriting previously unused message. Make sure you're punching the control hole before the "
                     "data hole!");
  }
  // An unpunched earlier offer's sockets would otherwise stay open for the session's life.
  drop_offer_leftovers(session);

  uint16_t local_port = 0;
  VexlinErrorCode rc = open_sockets(session, &local_port);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;

  const uint16_t req_id = session->local_req_id++;
  if (session->upnp_ctrl_port)
    session->upnp_data_port = local_port;
  else
    session->upnp_ctrl_port = local_port;

  auto *msg = static_cast<vexlin_holepunch_session_message_t *>(calloc(1, sizeof(vexlin_holepunch_session_message_t)));
  auto *req =
      static_cast<vexlin_holepunch_connection_request_t *>(calloc(1, sizeof(vexlin_holepunch_connection_request_t)));
  std::vector<vexlin_holepunch_candidate_t> list;
  vexlin_holepunch_candidate_t work[3];
  bool stun_ok = false, upnp_list = false;
  if (!msg || !req) {
    rc = VEXLIN_ERR_MEMORY;
    goto fail;
  }
  req->sid = session->sid_local;
  req->peer_sid = session->sid_console;
  req->nat_type = 2;
  memcpy(req->local_hashed_id, session->hashed_id_local, sizeof req->local_hashed_id);
  set_candidate(&work[kStun], VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, "", 0);
  set_candidate(&work[kStatic], VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "", 0);
  set_candidate(&work[kLocal], VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "", local_port);

  // Steps 6 and 7: the local address, and a port mapping when there is a gateway.
  if (session->gateway_status == VEXLIN_HOLEPUNCH_GATEWAY_STATUS_FOUND) {
    snprintf(work[kLocal].addr, sizeof work[kLocal].addr, "%s", session->upnp_gateway_lan_addr);
    if (vexlin_holepunch_upnp_add_mapping(session, local_port, work[kStatic].addr)) {
      snprintf(session->client_local_ip, sizeof session->client_local_ip, "%s", session->upnp_gateway_lan_addr);
      work[kStatic].port = local_port;
      list = {work[kStatic], work[kLocal]};
      upnp_list = true;
    } else {
      snprintf(session->client_local_ip, sizeof session->client_local_ip, "%s", work[kLocal].addr);
    }
  } else if (session->gateway_status == VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_LOOKED_FOR ||
             session->gateway_status == VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_FOUND) {
    local_address_from_adapters(log, work[kLocal].addr);
    snprintf(session->client_local_ip, sizeof session->client_local_ip, "%s", work[kLocal].addr);
  } else {
    session->client_local_ip[0] = '\0';
  }

  // Steps 8 and 9: the external address by STUN and the list it gives.
  if (!upnp_list) {
    if (session->stun_allocation_increment == -1) {
      vexlin_holepunch_fetch_stun_server_lists(session);
      stun_ok = vexlin_stun_port_allocation_test(log, work[kStun].addr, &work[kStun].port, &session->stun_allocation_increment,
                                          &session->stun_random_allocation, session->stun_server_list,
                                          session->num_stun_servers, &session->ipv4_sock);
    } else {
      stun_ok = external_address_by_stun(session, work[kStun].addr, &work[kStun].port);
    }
    if (!stun_ok) {
      VEXLIN_LOGE(log, "get_client_addr_remote_stun: Failed to get external address");
      VEXLIN_LOGE(log, "holepunch_session_create_offer: Could not get remote address from STUN");
    } else {
      list = vexlin_holepunch_stun_candidates(log, work[kStun].addr, work[kStun].port, work[kLocal].addr, local_port,
                                       &session->stun_allocation_increment, &session->stun_random_allocation,
                                       session->force_port_guessing, session->port_guessing_ports);
    }
  }

  // Step 10.
  if (session->ipv4_sock == VEXLIN_INVALID_SOCKET) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: STUN caused socket to close due to error");
    rc = VEXLIN_ERR_UNKNOWN;
    goto fail;
  }
  {
    timeval none{};
    if (setsockopt(session->ipv4_sock, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) {
      VEXLIN_LOGE(log, "holepunch_session_create_offer: Failed to unset socket timeout, error was %d", errno);
      rc = VEXLIN_ERR_UNKNOWN;
      goto fail;
    }
  }
  VEXLIN_LOGI(log, "holepunch_session_create_offer: IPV6 NOT supported by your console. Skipping IPV6 "
                   "connection");
  close_sock(&session->ipv6_sock);
  if (!upnp_list && !stun_ok) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: Could not get remote address");
    rc = VEXLIN_ERR_UNKNOWN;
    goto fail;
  }

  // Step 11.
  if (!platform::socket_set_nonblock(session->ipv4_sock, true)) {
    VEXLIN_LOGE(log, "holepunch_session_create_offer: Failed to set ipv4 socket to non-blocking: %s", strerror(errno));
    rc = VEXLIN_ERR_UNKNOWN;
    goto fail;
  }

  // Step 12.
  req->candidates = static_cast<vexlin_holepunch_candidate_t *>(calloc(list.size(), sizeof(vexlin_holepunch_candidate_t)));
  session->local_candidate = copy_candidate(list.back());
  session->external_candidate = copy_candidate(list.front());
  if (!req->candidates || !session->local_candidate || !session->external_candidate) {
    rc = VEXLIN_ERR_MEMORY;
    goto fail;
  }
  memcpy(req->candidates, list.data(), list.size() * sizeof(vexlin_holepunch_candidate_t));
  req->num_candidates = list.size();
  msg->action = VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER;
  msg->req_id = req_id;
  msg->error = 0;
  msg->conn_request = req;
  session->our_offer_msg = msg;
  return VEXLIN_ERR_SUCCESS;

fail:
  if (req) free(req->candidates);
  free(req);
  free(msg);
  drop_offer_leftovers(session);
  return rc;
}
