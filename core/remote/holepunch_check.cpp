// Candidate check: 88-byte probe requests to every address the console offered, answers to
// the console's own probes, and the choice of the first candidate whose response carries our
// request id. One libevent loop watches the sockets; it only records which socket became
// readable, the handling happens after it returns. Session's caller thread only.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <event2/event.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "holepunch_internal.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "vexlin/holepunch_punch.h"
#include "platform/wire.h"

namespace wire = platform::wire;

namespace {

constexpr uint64_t kTurnMs = 500;
constexpr uint64_t kGraceMs = 5000;
constexpr int kMaxResends = 20;
constexpr uint64_t kAnswerWaitMs = 1000;
constexpr int kProbeTtl = 2;
constexpr int kSelectedTtl = 64;

// Offsets of the probe datagram.
constexpr size_t kOffType = 0, kOffClientId = 4, kOffConsoleId = 36, kOffClientSid = 68, kOffConsoleSid = 70,
                 kOffReqId = 75, kOffAddr = 80, kOffPort = 84;
static_assert(kOffReqId + VEXLIN_HOLEPUNCH_PROBE_REQ_ID_SIZE == kOffAddr, "request id ends where the address starts");
static_assert(kOffPort + 2 + 2 == VEXLIN_HOLEPUNCH_PROBE_SIZE, "port and padding end the probe");


struct Candidate {
  vexlin_holepunch_candidate_t c;
  bool answered;  // a valid response came from it
  bool derived;
};

struct Socket {
  vexlin_socket_t fd;
  bool probing;
};

const char *header_of(VexlinHolepunchCandidateType type) {
  switch (type) {
    case VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC: return "--------------REMOTE CANDIDATE--------------------";
    case VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL: return "--------------LOCAL CANDIDATE---------------------";
    case VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN: return "--------------STUN CANDIDATE--------------------";
    case VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED: return "--------------DERIVED CANDIDATE--------------------";
  }
  return "--------------CANDIDATE TYPE UNKNOWN--------------";
}

void print_candidate(vexlin_log_t *log, const vexlin_holepunch_candidate_t *c) {
  VEXLIN_LOGV(log, "%s", header_of(c->type));
  VEXLIN_LOGV(log, "Address: %s", c->addr);
  VEXLIN_LOGV(log, "Mapped Address: %s", c->addr_mapped);
  VEXLIN_LOGV(log, "Port: %u", c->port);
  VEXLIN_LOGV(log, "Mapped Port: %u", c->port_mapped);
}

// The check's state: sockets, candidates, our request and the event loop.
struct Check {
  vexlin_holepunch_session_t *session;
  vexlin_log_t *log;
  const vexlin_holepunch_probe_ids_t *ids;
  uint8_t req_id[VEXLIN_HOLEPUNCH_PROBE_REQ_ID_SIZE];
  uint8_t request[VEXLIN_HOLEPUNCH_PROBE_SIZE];
  std::vector<Candidate> cands;
  std::vector<Socket> socks;  // the port-guessing sockets
  size_t derived = 0;
  bool responded = false;       // a response went out since the last empty turn
  bool responded_ever = false;  // a response went out during this check
  event_base *base = nullptr;
  vexlin_socket_t ready = VEXLIN_INVALID_SOCKET;
};

void on_readable(evutil_socket_t fd, short, void *arg) {
  Check *c = static_cast<Check *>(arg);
  c->ready = fd;
  event_base_loopbreak(c->base);
}

// One turn of the event loop: the first readable socket, or invalid after limit_ms on the
// process clock.
vexlin_socket_t wait_turn(Check *c, const std::vector<vexlin_socket_t> &fds, uint64_t limit_ms) {
  std::vector<event *> evs;
  for (vexlin_socket_t fd : fds) {
    event *ev = event_new(c->base, fd, EV_READ, on_readable, c);
    if (ev && event_add(ev, nullptr) == 0)
      evs.push_back(ev);
    else if (ev)
      event_free(ev);
  }
  c->ready = VEXLIN_INVALID_SOCKET;
  const uint64_t start = platform::clock_now_us() / 1000;
  for (;;) {
    uint64_t elapsed = platform::clock_now_us() / 1000 - start;
    if (elapsed >= limit_ms) break;
    uint64_t slice = platform::clock_wait_slice_ms(limit_ms - elapsed);
    timeval tv{static_cast<time_t>(slice / 1000), static_cast<suseconds_t>((slice % 1000) * 1000)};
    event_base_loopexit(c->base, &tv);
    event_base_dispatch(c->base);
    if (c->ready != VEXLIN_INVALID_SOCKET) break;
  }
  for (event *ev : evs) event_free(ev);
  return c->ready;
}

bool resolve(const vexlin_holepunch_candidate_t *cand, sockaddr_storage *out, socklen_t *len, int *error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  char port[8];
  snprintf(port, sizeof port, "%u", cand->port);
  addrinfo *res = nullptr;
  *error = getaddrinfo(cand->addr, port, &hints, &res);
  if (*error != 0 || !res) {
    if (res) freeaddrinfo(res);
    return false;
  }
  memcpy(out, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

void close_probing(Check *c, size_t index) {
  platform::socket_close(c->socks[index].fd);
  c->socks.erase(c->socks.begin() + static_cast<std::ptrdiff_t>(index));
}

// Sends our request to one candidate from the session's socket of its family; false when that
// socket is not open or the send failed (logged).
bool send_main(Check *c, vexlin_socket_t fd, const vexlin_holepunch_candidate_t *cand, const sockaddr_storage &to,
               socklen_t to_len) {
  if (fd == VEXLIN_INVALID_SOCKET) return false;
  if (sendto(fd, c->request, sizeof c->request, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), to_len) ==
      static_cast<ssize_t>(sizeof c->request))
    return true;
  VEXLIN_LOGW(c->log, "check_candidates: Sending request failed for %s:%d (type %d) with error: %d", cand->addr,
              cand->port, static_cast<int>(cand->type), errno);
  return false;
}

// Sends our request to one candidate; true when at least one copy went out.
bool send_request(Check *c, const vexlin_holepunch_candidate_t *cand, bool with_probing) {
  sockaddr_storage to{};
  socklen_t to_len = 0;
  int gai = 0;
  if (!resolve(cand, &to, &to_len, &gai)) {
    VEXLIN_LOGE(c->log, "check_candidates: getaddrinfo failed for %s:%d with error %d", cand->addr, cand->port, gai);
    return false;
  }
  bool sent = false;
  if (to.ss_family == AF_INET) {
    sent = send_main(c, c->session->ipv4_sock, cand, to, to_len);
    const bool guessable =
        cand->type == VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC || cand->type == VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN;
    if (with_probing && guessable && c->session->stun_random_allocation) {
      for (size_t i = 0; i < c->socks.size();) {
        if (!c->socks[i].probing) {
          i++;
          continue;
        }
        if (sendto(c->socks[i].fd, c->request, sizeof c->request, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
                   to_len) == static_cast<ssize_t>(sizeof c->request)) {
          sent = true;
          i++;
        } else {
          VEXLIN_LOGE(c->log, "check_candidates: Sending request for socket %d failed for %s:%d with error, closing socket: %d",
                      c->socks[i].fd, cand->addr, cand->port, errno);
          close_probing(c, i);
        }
      }
    }
  } else if (to.ss_family == AF_INET6) {
    sent = send_main(c, c->session->ipv6_sock, cand, to, to_len);
  } else {
    VEXLIN_LOGW(c->log, "Unsupported address family, skipping...");
  }
  return sent;
}

void open_probing_sockets(Check *c) {
  const int one = 1, ttl = kProbeTtl;
  int opened = 0;
  for (int i = 0; i < c->session->port_guessing_socks; i++) {
    vexlin_socket_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == VEXLIN_INVALID_SOCKET) {
      VEXLIN_LOGE(c->log, "check_candidates: Creating ipv4 socket %d failed, stopping (opened %d sockets)", i, opened);
      break;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      VEXLIN_LOGE(c->log, "check_candidates: setsockopt(SO_REUSEADDR) failed with error%d", errno);
    } else if (setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
      VEXLIN_LOGE(c->log, "check_candidates: setsockopt(IP_TTL) failed with error%d", errno);
    } else if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
      VEXLIN_LOGE(c->log, "check_candidates: Binding ipv4 socket failed with error %d", errno);
    } else if (!platform::socket_set_nonblock(s, true)) {
      VEXLIN_LOGE(c->log, "check_candidates: Failed to set ipv4 socket %d to non-blocking: %s", s, strerror(errno));
    } else {
      c->socks.push_back(Socket{s, true});
      opened++;
      continue;
    }
    platform::socket_close(s);
  }
  VEXLIN_LOGI(c->log, "check_candidates: Opened %d NAT probing sockets", opened);
}

// The response to a request from sender; 0, 11 when the sender's address isn't IPv4, 6
// when it can't be sent.
VexlinErrorCode send_response(Check *c, vexlin_socket_t fd, const uint8_t *request, const char *addr, uint16_t port,
                              const sockaddr *to, socklen_t to_len) {
  sockaddr_in requester{};
  requester.sin_family = AF_INET;
  requester.sin_port = htons(port);
  if (inet_pton(AF_INET, addr, &requester.sin_addr) != 1) {
    VEXLIN_LOGE(c->log, "%s: inet_pton failed with error: %d\n", "check_candidates", errno);
    return VEXLIN_ERR_INVALID_DATA;
  }
  uint8_t out[VEXLIN_HOLEPUNCH_PROBE_SIZE];
  vexlin_holepunch_probe_build(out, c->ids, request + kOffReqId, &requester);
  ssize_t n = to ? sendto(fd, out, sizeof out, MSG_NOSIGNAL, to, to_len) : send(fd, out, sizeof out, MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(sizeof out)) {
    VEXLIN_LOGE(c->log, "check_candidates: Sending confirmation failed for %s:%d with error: %s", addr, port, strerror(errno));
    return VEXLIN_ERR_NETWORK;
  }
  VEXLIN_LOGI(c->log, "Sent response to %s:%d", addr, port);
  c->responded = true;
  c->responded_ever = true;
  return VEXLIN_ERR_SUCCESS;
}

// After the choice: answers the console's further requests on the connected socket until
// it has been quiet for a second. 0 after at least one answer, 15 before any, 14 on a stop.
VexlinErrorCode answer_requests(Check *c, vexlin_socket_t fd, const char *addr, uint16_t port) {
  bool answered = false;
  for (;;) {
    VexlinErrorCode w = vexlin_stop_pipe_select_single(&c->session->select_pipe, fd, false, kAnswerWaitMs);
    if (w == VEXLIN_ERR_TIMEOUT) return answered ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_TIMEOUT;
    if (w != VEXLIN_ERR_SUCCESS) return w;
    uint8_t buf[VEXLIN_HOLEPUNCH_PROBE_SIZE];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (platform::socket_error_is_would_block(errno)) continue;
      VEXLIN_LOGE(c->log, "check_candidates: Receiving response from %s:%d failed with error: %d", addr, port, errno);
      continue;
    }
    if (n != VEXLIN_HOLEPUNCH_PROBE_SIZE) {
      VEXLIN_LOGE(c->log, "check_candidates: Received request of unexpected size %zd from %s:%d", n, addr, port);
      return VEXLIN_ERR_NETWORK;
    }
    uint32_t type = 0;
    wire::get_be32(buf, static_cast<size_t>(n), kOffType, &type);
    if (type == VEXLIN_HOLEPUNCH_PROBE_RESPONSE) {
      VEXLIN_LOGI(c->log, "Received an extra response, ignoring....");
      continue;
    }
    if (type != VEXLIN_HOLEPUNCH_PROBE_REQUEST) {
      VEXLIN_LOGE(c->log, "check_candidates: Received response of unexpected type %u from %s:%d", type, addr, port);
      vexlin_log_hexdump(c->log, VEXLIN_LOG_ERROR, buf, sizeof buf);
      return VEXLIN_ERR_UNKNOWN;
    }
    VexlinErrorCode rc = send_response(c, fd, buf, addr, port, nullptr, 0);
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    answered = true;
  }
}

// The candidate of a sender, a new DERIVED one for an unknown sender, or -1 when the
// derived allowance is used up.
int find_or_derive(Check *c, const char *addr, uint16_t port, bool v6) {
  for (size_t i = 0; i < c->cands.size(); i++)
    if (c->cands[i].c.port == port && strcmp(c->cands[i].c.addr, addr) == 0) return static_cast<int>(i);
  if (c->derived >= VEXLIN_HOLEPUNCH_MAX_DERIVED) {
    VEXLIN_LOGI(c->log, "check_candidates: Received more than %d extra candidates skipping this one",
                VEXLIN_HOLEPUNCH_MAX_DERIVED);
    return -1;
  }
  Candidate d{};
  d.c.type = VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED;
  snprintf(d.c.addr, sizeof d.c.addr, "%s", addr);
  snprintf(d.c.addr_mapped, sizeof d.c.addr_mapped, "%s", v6 ? "0:0:0:0:0:0:0:0" : "0.0.0.0");
  d.c.port = port;
  d.derived = true;
  c->cands.push_back(d);
  c->derived++;
  VEXLIN_LOGI(c->log, "check_candidates: Received new candidate at %s:%d", addr, port);
  return static_cast<int>(c->cands.size() - 1);
}

// Closes every socket of the check but keep.
void close_all_but(Check *c, vexlin_socket_t keep) {
  for (const Socket &s : c->socks)
    if (s.fd != keep && s.probing) platform::socket_close(s.fd);
  c->socks.clear();
  vexlin_socket_t *offer[] = {&c->session->ipv4_sock, &c->session->ipv6_sock};
  for (vexlin_socket_t *s : offer) {
    if (*s == VEXLIN_INVALID_SOCKET) continue;
    if (*s != keep) platform::socket_close(*s);
    *s = VEXLIN_INVALID_SOCKET;
  }
}

// Continue: a datagram the check acted on, a fresh turn follows. Ignored: one it dropped
// (a stranger beyond the allowance, a bad datagram of a derived sender, a wrong request id,
// a receive error); the turn goes on with the time it has left, so that such datagrams can't
// hold the check open.
enum class Step { Continue, Ignored, Selected, Fail };

// One received datagram on fd. Sets *rc on Fail.
Step handle_datagram(Check *c, vexlin_socket_t fd, bool probing, int *selected, VexlinErrorCode *rc) {
  uint8_t buf[VEXLIN_HOLEPUNCH_PROBE_SIZE];
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
  if (n < 0) return Step::Ignored;  // an error of an earlier send, or nothing after all
  if (probing) {
    const int ttl = kSelectedTtl;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  }
  char addr[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  bool v6 = from.ss_family == AF_INET6;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&from);
    inet_ntop(AF_INET6, &a->sin6_addr, addr, sizeof addr);
    port = ntohs(a->sin6_port);
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&from);
    inet_ntop(AF_INET, &a->sin_addr, addr, sizeof addr);
    port = ntohs(a->sin_port);
  }
  int idx = find_or_derive(c, addr, port, v6);
  if (idx < 0) return Step::Ignored;
  const bool derived = c->cands[static_cast<size_t>(idx)].derived;
  VEXLIN_LOGV(c->log, "check_candidates: Received data from %s:%d", addr, port);
  auto fail = [&](VexlinErrorCode code) {
    if (derived) return Step::Ignored;  // a stray sender can't end the check
    *rc = code;
    return Step::Fail;
  };

  if (n != VEXLIN_HOLEPUNCH_PROBE_SIZE) {
    VEXLIN_LOGE(c->log, "check_candidates: Received response of unexpected size %zd from %s:%d", n, addr, port);
    return fail(VEXLIN_ERR_NETWORK);
  }
  uint32_t type = 0;
  wire::get_be32(buf, static_cast<size_t>(n), kOffType, &type);
  if (type == VEXLIN_HOLEPUNCH_PROBE_REQUEST) {
    VEXLIN_LOGI(c->log, "Responding to request");
    VexlinErrorCode r = send_response(c, fd, buf, addr, port, reinterpret_cast<sockaddr *>(&from), from_len);
    if (r != VEXLIN_ERR_SUCCESS) return fail(r);
    if (!c->cands[static_cast<size_t>(idx)].answered &&
        sendto(fd, c->request, sizeof c->request, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from), from_len) !=
            static_cast<ssize_t>(sizeof c->request))
      VEXLIN_LOGE(c->log, "check_candidates: Sending request failed for %s:%d with error: %d", addr, port, errno);
    return Step::Continue;
  }
  if (type == VEXLIN_HOLEPUNCH_PROBE_RESPONSE) {
    if (memcmp(buf + kOffReqId, c->req_id, sizeof c->req_id) != 0) {
      VEXLIN_LOGE(c->log, "check_candidates: Received response with unexpected request ID from %s:%d", addr, port);
      VEXLIN_LOGE(c->log, "check_candidates: Request ID expected:");
      vexlin_log_hexdump(c->log, VEXLIN_LOG_ERROR, c->req_id, sizeof c->req_id);
      VEXLIN_LOGE(c->log, "check_candidates: Request ID received:");
      vexlin_log_hexdump(c->log, VEXLIN_LOG_ERROR, buf + kOffReqId, sizeof c->req_id);
      VEXLIN_LOGE(c->log, "check_candidates: Full response received:");
      vexlin_log_hexdump(c->log, VEXLIN_LOG_ERROR, buf, sizeof buf);
      return Step::Ignored;
    }
    VEXLIN_LOGV(c->log, "Received response %d", idx);
    if (connect(fd, reinterpret_cast<sockaddr *>(&from), from_len) != 0) {
      VEXLIN_LOGE(c->log, "check_candidates: Connecting socket failed for %s:%d with error %d", addr, port, errno);
      return fail(VEXLIN_ERR_NETWORK);
    }
    c->cands[static_cast<size_t>(idx)].answered = true;
    *selected = idx;
    return Step::Selected;
  }
  VEXLIN_LOGE(c->log, "check_candidates: Received response of unexpected type %u from %s:%d", type, addr, port);
  vexlin_log_hexdump(c->log, VEXLIN_LOG_ERROR, buf, sizeof buf);
  return fail(VEXLIN_ERR_UNKNOWN);
}

VexlinErrorCode run_check(Check *c, vexlin_socket_t *sock_out, vexlin_holepunch_candidate_t *selected_out) {
  if (c->session->stun_random_allocation) open_probing_sockets(c);

  bool any_sent = false;
  for (size_t i = 0; i < c->cands.size(); i++) any_sent |= send_request(c, &c->cands[i].c, true);
  if (!any_sent) return VEXLIN_ERR_NETWORK;

  int resends = 0;
  bool grace_ran = false, in_grace = false;
  uint64_t turn_left_ms = kTurnMs;  // what the current turn has left
  for (;;) {
    std::vector<vexlin_socket_t> watched;
    if (c->session->ipv4_sock != VEXLIN_INVALID_SOCKET) watched.push_back(c->session->ipv4_sock);
    if (c->session->ipv6_sock != VEXLIN_INVALID_SOCKET) watched.push_back(c->session->ipv6_sock);
    for (const Socket &s : c->socks) watched.push_back(s.fd);
    if (watched.empty()) return VEXLIN_ERR_NETWORK;
    const uint64_t turn_start = platform::clock_now_us() / 1000;
    vexlin_socket_t fd = wait_turn(c, watched, turn_left_ms);
    const uint64_t waited = platform::clock_now_us() / 1000 - turn_start;
    turn_left_ms = waited >= turn_left_ms ? 0 : turn_left_ms - waited;

    if (fd == VEXLIN_INVALID_SOCKET) {
      if (c->responded && !grace_ran) {
        grace_ran = in_grace = true;
        c->responded = false;
        turn_left_ms = kGraceMs;
        continue;
      }
      if (resends >= kMaxResends || in_grace) {
        VEXLIN_LOGE(c->log, "check_candidates: Waiting for candidate responses timed out");
        return VEXLIN_ERR_HOST_UNREACH;
      }
      c->responded = false;
      resends++;
      VEXLIN_LOGI(c->log, "check_candidates: Resending requests to all candidates TRY %d... waiting for 1st response",
                  resends);
      for (size_t i = 0; i < c->cands.size(); i++) send_request(c, &c->cands[i].c, false);
      turn_left_ms = kTurnMs;
      continue;
    }

    bool probing_fd = false;
    for (const Socket &s : c->socks) probing_fd |= s.fd == fd;
    int selected = -1;
    VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
    Step step = handle_datagram(c, fd, probing_fd, &selected, &rc);
    if (step == Step::Fail) return rc;
    if (step == Step::Ignored) continue;
    if (step == Step::Continue) {
      in_grace = false;
      turn_left_ms = kTurnMs;
      continue;
    }

    Candidate &chosen = c->cands[static_cast<size_t>(selected)];
    VEXLIN_LOGV(c->log, "Selected Candidate");
    print_candidate(c->log, &chosen.c);
    close_all_but(c, fd);
    *sock_out = fd;
    *selected_out = chosen.c;
    rc = answer_requests(c, fd, chosen.c.addr, chosen.c.port);
    if (rc == VEXLIN_ERR_TIMEOUT && c->responded_ever) rc = VEXLIN_ERR_SUCCESS;
    if (rc != VEXLIN_ERR_SUCCESS) {
      platform::socket_close(fd);
      *sock_out = VEXLIN_INVALID_SOCKET;
    }
    return rc;
  }
}

}  // namespace

VexlinErrorCode vexlin_holepunch_answer_requests(vexlin_holepunch_session_t *session, const vexlin_holepunch_probe_ids_t *ids,
                                          vexlin_socket_t sock, const char *addr, uint16_t port) {
  Check c;
  c.session = session;
  c.log = session->log;
  c.ids = ids;
  return answer_requests(&c, sock, addr, port);
}

void vexlin_holepunch_probe_build(uint8_t out[VEXLIN_HOLEPUNCH_PROBE_SIZE], const vexlin_holepunch_probe_ids_t *ids,
                           const uint8_t req_id[VEXLIN_HOLEPUNCH_PROBE_REQ_ID_SIZE], const sockaddr_in *requester) {
  memset(out, 0, VEXLIN_HOLEPUNCH_PROBE_SIZE);
  const uint32_t type = requester ? VEXLIN_HOLEPUNCH_PROBE_RESPONSE : VEXLIN_HOLEPUNCH_PROBE_REQUEST;
  out[kOffType] = static_cast<uint8_t>(type >> 24);
  memcpy(out + kOffClientId, ids->client_hashed_id, VEXLIN_HOLEPUNCH_HASHED_ID_SIZE);
  memcpy(out + kOffConsoleId, ids->console_hashed_id, VEXLIN_HOLEPUNCH_HASHED_ID_SIZE);
  wire::put_be16(out + kOffClientSid, ids->client_sid);
  wire::put_be16(out + kOffConsoleSid, ids->console_sid);
  memcpy(out + kOffReqId, req_id, VEXLIN_HOLEPUNCH_PROBE_REQ_ID_SIZE);
  if (requester) {
    const uint8_t *addr = reinterpret_cast<const uint8_t *>(&requester->sin_addr.s_addr);  // network order
    for (int i = 0; i < 4; i++) out[kOffAddr + i] = addr[i] ^ out[kOffClientSid + i];
    wire::put_be16(out + kOffPort, static_cast<uint16_t>(ntohs(requester->sin_port) ^ ids->client_sid));
  }
}

bool vexlin_holepunch_address_is_private(const char *addr) {
  if (strncmp(addr, "10.", 3) == 0 || strncmp(addr, "192.168.", 8) == 0) return true;
  for (int n = 16; n <= 31; n++) {
    char prefix[16];
    snprintf(prefix, sizeof prefix, "172.%d.", n);
    if (strncmp(addr, prefix, strlen(prefix)) == 0) return true;
  }
  return (addr[0] == 'f' || addr[0] == 'F') && (addr[1] == 'c' || addr[1] == 'C' || addr[1] == 'd' || addr[1] == 'D');
}

VexlinErrorCode vexlin_holepunch_check_candidates(vexlin_holepunch_session_t *session, const vexlin_holepunch_probe_ids_t *ids,
                                           const vexlin_holepunch_candidate_t *candidates, size_t num_candidates,
                                           vexlin_socket_t *sock, vexlin_holepunch_candidate_t *selected) {
  *sock = VEXLIN_INVALID_SOCKET;
  Check c;
  c.session = session;
  c.log = session->log;
  c.ids = ids;
  if (vexlin_random_bytes_crypt(c.req_id, sizeof c.req_id) != VEXLIN_ERR_SUCCESS) return VEXLIN_ERR_UNKNOWN;
  vexlin_holepunch_probe_build(c.request, ids, c.req_id, nullptr);
  for (size_t i = 0; i < num_candidates; i++) {
    print_candidate(c.log, &candidates[i]);
    c.cands.push_back(Candidate{candidates[i], false, false});
  }
  c.base = event_base_new();
  if (!c.base) return VEXLIN_ERR_MEMORY;
  VexlinErrorCode rc = run_check(&c, sock, selected);
  for (const Socket &s : c.socks)
    if (s.probing && s.fd != *sock) platform::socket_close(s.fd);
  event_base_free(c.base);
  return rc;
}
