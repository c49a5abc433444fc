// LAN discovery and wake-up: socket set-up, datagram texts, answer parsing, the receive thread
// ("Vexlin Discovery") and the wake-up call. Sends run on the caller's thread; the receive loop
// and the callback on the receive thread.
#include "vexlin/discovery.h"

#include <arpa/inet.h>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>

#include "http.h"
#include "privatesocket.h"
#include "platform/socket.h"

namespace {
std::atomic<uint16_t> g_local_first{VEXLIN_DISCOVERY_LOCAL_PORT_FIRST};
std::atomic<uint16_t> g_local_last{VEXLIN_DISCOVERY_LOCAL_PORT_LAST};
std::atomic<uint16_t> g_port_gen4{VEXLIN_DISCOVERY_PORT_GEN4};
std::atomic<uint16_t> g_port_gen5{VEXLIN_DISCOVERY_PORT_GEN5};

// Address length of a bind to the family's any-address.
socklen_t family_addr_len(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void set_any_addr(sockaddr_storage *storage, int family, uint16_t port) {
  memset(storage, 0, sizeof *storage);
  if (family == AF_INET) {
    auto *in = reinterpret_cast<sockaddr_in *>(storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(port);
  } else {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
  }
}

// Text of the sender's address, or null for other families or a failed conversion.
const char *addr_text(const sockaddr *addr, char *buf, size_t size) {
  if (!addr || !buf || size == 0) return nullptr;
  const void *raw = nullptr;
  if (addr->sa_family == AF_INET)
    raw = &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr;
  else if (addr->sa_family == AF_INET6)
    raw = &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
  else
    return nullptr;
  return inet_ntop(addr->sa_family, raw, buf, static_cast<socklen_t>(size));
}

struct ReceiveLoop {
  vexlin_discovery_thread_t *thread;
  bool oneshot;
};

void *receive_loop(vexlin_discovery_thread_t *thread, bool oneshot) {
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_DISCOVERY);
  vexlin_discovery_t *discovery = thread->discovery;
  char buf[VEXLIN_DISCOVERY_TEXT_MAX + 1];
  for (;;) {
    VexlinErrorCode rc = vexlin_stop_pipe_select_single(&thread->stop_pipe, discovery->socket, false,
                                                        VEXLIN_NO_TIMEOUT);
    if (rc == VEXLIN_ERR_CANCELED) break;
    if (rc != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(discovery->log, "Discovery thread failed to select");
      break;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(discovery->socket, buf, VEXLIN_DISCOVERY_TEXT_MAX, 0,
                         reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
      // A datagram that vanished between the wait and the read is no socket failure.
      if (platform::socket_error_is_would_block(platform::socket_error())) continue;
      VEXLIN_LOGE(discovery->log, "Discovery thread failed to read from socket");
      break;
    }
    if (n == 0) continue;
    buf[n] = '\0';
    vexlin_discovery_host_t host;
    char addr_buf[VEXLIN_DISCOVERY_ADDR_TEXT_SIZE];
    if (vexlin_discovery_srch_response_parse(&host, reinterpret_cast<sockaddr *>(&from), addr_buf,
                                             sizeof addr_buf, buf, static_cast<size_t>(n)) !=
        VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGI(discovery->log, "Discovery Response invalid");
      continue;
    }
    if (thread->cb) {
      thread->cb(&host, thread->cb_user);
      if (oneshot) break;
    }
  }
  return nullptr;
}

void *receive_thread_func(void *user) {
  auto *loop = static_cast<ReceiveLoop *>(user);
  vexlin_discovery_thread_t *thread = loop->thread;
  bool oneshot = loop->oneshot;
  delete loop;
  return receive_loop(thread, oneshot);
}

VexlinErrorCode thread_start(vexlin_discovery_thread_t *thread, vexlin_discovery_t *discovery,
                             vexlin_discovery_cb_t cb, void *cb_user, bool oneshot) {
  thread->discovery = discovery;
  thread->cb = cb;
  thread->cb_user = cb_user;
  VexlinErrorCode rc = vexlin_stop_pipe_init(&thread->stop_pipe);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(discovery->log, "Discovery (thread) failed to create pipe");
    return rc;
  }
  auto *loop = new (std::nothrow) ReceiveLoop{thread, oneshot};
  if (!loop) {
    vexlin_stop_pipe_fini(&thread->stop_pipe);
    return VEXLIN_ERR_MEMORY;
  }
  rc = vexlin_thread_create(&thread->thread, receive_thread_func, loop);
  if (rc != VEXLIN_ERR_SUCCESS) {
    delete loop;
    vexlin_stop_pipe_fini(&thread->stop_pipe);
    return rc;
  }
  vexlin_thread_set_name(&thread->thread, "Vexlin Discovery");
  return VEXLIN_ERR_SUCCESS;
}

bool is_gen5_version(const char *version) {
  return version && strcmp(version, VEXLIN_DISCOVERY_PROTOCOL_VERSION_GEN5) == 0;
}
}  // namespace

void vexlin_discovery_ports_set(const vexlin_discovery_ports_t *ports) {
  g_local_first = ports ? ports->local_first : VEXLIN_DISCOVERY_LOCAL_PORT_FIRST;
  g_local_last = ports ? ports->local_last : VEXLIN_DISCOVERY_LOCAL_PORT_LAST;
  g_port_gen4 = ports ? ports->gen4 : VEXLIN_DISCOVERY_PORT_GEN4;
  g_port_gen5 = ports ? ports->gen5 : VEXLIN_DISCOVERY_PORT_GEN5;
}

vexlin_discovery_ports_t vexlin_discovery_ports_get(void) {
  return vexlin_discovery_ports_t{g_local_first, g_local_last, g_port_gen4, g_port_gen5};
}

VexlinErrorCode vexlin_discovery_init(vexlin_discovery_t *discovery, vexlin_log_t *log, int family) {
  discovery->socket = VEXLIN_INVALID_SOCKET;
  if (family != AF_INET && family != AF_INET6) return VEXLIN_ERR_INVALID_DATA;
  discovery->log = log;
  discovery->socket = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (discovery->socket == VEXLIN_INVALID_SOCKET) {
    VEXLIN_LOGE(log, "Discovery failed to create socket");
    return VEXLIN_ERR_NETWORK;
  }
  if (family == AF_INET6) {
    // An IPv6 discovery socket carries IPv6 only, as on the product's platform; the IPv4
    // service has its own socket and must not lose its port to this one.
    int on = 1;
    setsockopt(discovery->socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }

  // The receive loop reads only after its wait says readable; non-blocking so that a datagram
  // dropped in between cannot hang it.
  vexlin_socket_set_nonblock(discovery->socket, true);

  const vexlin_discovery_ports_t ports = vexlin_discovery_ports_get();
  uint16_t port = ports.local_first;
  for (;;) {
    set_any_addr(&discovery->local_addr, family, port);
    if (bind(discovery->socket, reinterpret_cast<sockaddr *>(&discovery->local_addr), family_addr_len(family)) == 0)
      break;
    if (port == 0) {
      VEXLIN_LOGE(log, "Discovery failed to bind");
      vexlin_private_socket_close(discovery->socket);
      discovery->socket = VEXLIN_INVALID_SOCKET;
      return VEXLIN_ERR_NETWORK;
    }
    if (port < ports.local_last) {
      port++;
      VEXLIN_LOGI(log, "Discovery failed to bind port %u, trying one higher", port);
    } else {
      port = 0;
      VEXLIN_LOGI(log, "Discovery failed to bind port %u, trying random", port);
    }
  }
  if (port == 0) {
    // Keep the port the system picked, so local_addr says where answers arrive.
    socklen_t len = sizeof discovery->local_addr;
    getsockname(discovery->socket, reinterpret_cast<sockaddr *>(&discovery->local_addr), &len);
  }

  int broadcast = 1;
  if (setsockopt(discovery->socket, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0)
    VEXLIN_LOGE(log, "Discovery failed to setsockopt SO_BROADCAST");
  return VEXLIN_ERR_SUCCESS;
}

void vexlin_discovery_fini(vexlin_discovery_t *discovery) {
  if (discovery->socket == VEXLIN_INVALID_SOCKET) return;
  vexlin_private_socket_close(discovery->socket);
  discovery->socket = VEXLIN_INVALID_SOCKET;
}

int vexlin_discovery_packet_fmt(char *buf, size_t buf_size, const vexlin_discovery_packet_t *packet) {
  if (!packet->protocol_version) return -1;
  switch (packet->cmd) {
    case VEXLIN_DISCOVERY_CMD_SRCH:
      return snprintf(buf, buf_size, "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:%s\n",
                      packet->protocol_version);
    case VEXLIN_DISCOVERY_CMD_WAKEUP:
      return snprintf(buf, buf_size,
                      "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\n"
                      "user-credential:%" PRIu64 "\ndevice-discovery-protocol-version:%s\n",
                      packet->user_credential, packet->protocol_version);
  }
  return -1;
}

VexlinErrorCode vexlin_discovery_send(vexlin_discovery_t *discovery, const vexlin_discovery_packet_t *packet,
                                      const struct sockaddr *addr, socklen_t addr_len) {
  if (addr->sa_family != discovery->local_addr.ss_family) return VEXLIN_ERR_INVALID_DATA;
  char buf[VEXLIN_DISCOVERY_TEXT_MAX + 1];
  int len = vexlin_discovery_packet_fmt(buf, sizeof buf, packet);
  if (len < 0) return VEXLIN_ERR_UNKNOWN;
  if (static_cast<size_t>(len) >= sizeof buf) return VEXLIN_ERR_BUF_TOO_SMALL;
  ssize_t sent = sendto(discovery->socket, buf, static_cast<size_t>(len) + 1, 0, addr, addr_len);
  if (sent < 0) {
    // Reported for both families: a wake-up that never left must not look sent.
    VEXLIN_LOGE(discovery->log, "Discovery failed to send: %s", strerror(platform::socket_error()));
    return VEXLIN_ERR_NETWORK;
  }
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_discovery_srch_response_parse(vexlin_discovery_host_t *host, const struct sockaddr *addr,
                                                     char *addr_buf, size_t addr_buf_size, char *buf,
                                                     size_t buf_size) {
  memset(host, 0, sizeof *host);
  vexlin_http_response_t response;
  VexlinErrorCode rc = vexlin_http_response_parse(&response, buf, buf_size);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;

  host->host_addr = addr_text(addr, addr_buf, addr_buf_size);
  switch (response.code) {
    case 200: host->state = VEXLIN_DISCOVERY_HOST_STATE_READY; break;
    case 620: host->state = VEXLIN_DISCOVERY_HOST_STATE_STANDBY; break;
    default: host->state = VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN; break;
  }
  // The reader's lookup keeps a key's first occurrence in the text.
  const vexlin_http_header_t *h = response.headers;
  if (const char *port = vexlin_http_header_find(h, "host-request-port"))
    host->host_request_port = static_cast<uint16_t>(strtoul(port, nullptr, 0));
  host->system_version = vexlin_http_header_find(h, "system-version");
  host->device_discovery_protocol_version = vexlin_http_header_find(h, "device-discovery-protocol-version");
  host->host_name = vexlin_http_header_find(h, "host-name");
  host->host_type = vexlin_http_header_find(h, "host-type");
  host->host_id = vexlin_http_header_find(h, "host-id");
  host->running_app_titleid = vexlin_http_header_find(h, "running-app-titleid");
  host->running_app_name = vexlin_http_header_find(h, "running-app-name");
  vexlin_http_response_fini(&response);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_discovery_thread_start(vexlin_discovery_thread_t *thread, vexlin_discovery_t *discovery,
                                              vexlin_discovery_cb_t cb, void *cb_user) {
  return thread_start(thread, discovery, cb, cb_user, false);
}

VexlinErrorCode vexlin_discovery_thread_start_oneshot(vexlin_discovery_thread_t *thread,
                                                      vexlin_discovery_t *discovery, vexlin_discovery_cb_t cb,
                                                      void *cb_user) {
  return thread_start(thread, discovery, cb, cb_user, true);
}

VexlinErrorCode vexlin_discovery_thread_stop(vexlin_discovery_thread_t *thread) {
  vexlin_stop_pipe_stop(&thread->stop_pipe);
  VexlinErrorCode rc = vexlin_thread_join(&thread->thread, nullptr);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  vexlin_stop_pipe_fini(&thread->stop_pipe);
  return rc;
}

VexlinErrorCode vexlin_discovery_wakeup(vexlin_log_t *log, vexlin_discovery_t *discovery, const char *host,
                                        uint64_t user_credential, bool gen5) {
  addrinfo hints{};
  hints.ai_family = strchr(host, ':') ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *results = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &results) != 0 || !results) {
    VEXLIN_LOGE(log, "DiscoveryManager failed to getaddrinfo for wakeup");
    return VEXLIN_ERR_NETWORK;
  }
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  for (addrinfo *ai = results; ai; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= sizeof(sockaddr_in6)) {
      memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
      addr_len = ai->ai_addrlen;
      break;
    }
  }
  freeaddrinfo(results);
  if (addr_len == 0) {
    VEXLIN_LOGE(log, "DiscoveryManager failed to get suitable address from getaddrinfo for wakeup");
    return VEXLIN_ERR_UNKNOWN;
  }

  const vexlin_discovery_ports_t ports = vexlin_discovery_ports_get();
  const uint16_t port = htons(gen5 ? ports.gen5 : ports.gen4);
  if (addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(&addr)->sin_port = port;
  else
    reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = port;

  vexlin_discovery_packet_t packet{};
  packet.cmd = VEXLIN_DISCOVERY_CMD_WAKEUP;
  packet.protocol_version = gen5 ? VEXLIN_DISCOVERY_PROTOCOL_VERSION_GEN5 : VEXLIN_DISCOVERY_PROTOCOL_VERSION_GEN4;
  packet.user_credential = user_credential;

  if (discovery) return vexlin_discovery_send(discovery, &packet, reinterpret_cast<sockaddr *>(&addr), addr_len);

  vexlin_discovery_t temporary;
  VexlinErrorCode rc = vexlin_discovery_init(&temporary, log, addr.ss_family);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "Failed to init temporary discovery for wakeup: %s", vexlin_error_string(rc));
    return rc;
  }
  rc = vexlin_discovery_send(&temporary, &packet, reinterpret_cast<sockaddr *>(&addr), addr_len);
  vexlin_discovery_fini(&temporary);
  return rc;
}

const char *vexlin_discovery_host_state_string(VexlinDiscoveryHostState state) {
  switch (state) {
    case VEXLIN_DISCOVERY_HOST_STATE_READY: return "ready";
    case VEXLIN_DISCOVERY_HOST_STATE_STANDBY: return "standby";
    default: return "unknown";
  }
}

bool vexlin_discovery_host_is_gen5(const vexlin_discovery_host_t *host) {
  return is_gen5_version(host->device_discovery_protocol_version);
}

VexlinTarget vexlin_discovery_host_system_version_target(const vexlin_discovery_host_t *host) {
  const long long v = host->system_version ? strtoll(host->system_version, nullptr, 10) : 0;
  if (is_gen5_version(host->device_discovery_protocol_version)) {
    if (v > 8050000) return VEXLIN_TARGET_GEN5_1;
    if (v == 8050000) return VEXLIN_TARGET_GEN5_UNKNOWN;
  }
  if (v > 7999999) return VEXLIN_TARGET_GEN4_10;
  if (v > 6999999) return VEXLIN_TARGET_GEN4_9;
  if (v > 0) return VEXLIN_TARGET_GEN4_8;
  return VEXLIN_TARGET_GEN4_UNKNOWN;
}
