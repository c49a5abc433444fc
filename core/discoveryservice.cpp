// The discovery service: search cycles on the service thread, the host table fed by answers
// on the discovery receive thread.
#include "vexlin/discoveryservice.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace {
// The host record's texts, in record order.
constexpr size_t kTextFields = 8;

const char **text_field(vexlin_discovery_host_t *host, size_t i) {
  const char **fields[kTextFields] = {
      &host->host_addr, &host->system_version, &host->device_discovery_protocol_version,
      &host->host_name, &host->host_type,      &host->host_id,
      &host->running_app_titleid, &host->running_app_name,
  };
  return fields[i];
}

void host_texts_free(vexlin_discovery_host_t *host) {
  for (size_t i = 0; i < kTextFields; i++) {
    const char **field = text_field(host, i);
    free(const_cast<char *>(*field));
    *field = nullptr;
  }
}

bool texts_differ(const char *a, const char *b) {
  if (!a || !b) return a != b;
  return strcmp(a, b) != 0;
}

void set_port(sockaddr *addr, uint16_t port) {
  if (addr->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(port);
  else if (addr->sa_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(port);
}

void report(vexlin_discovery_service_t *service) {
  if (service->options.cb) service->options.cb(service->hosts, service->hosts_count, service->options.cb_user);
}

// Answer handler, on the receive thread: one valid answer of one console.
void on_host_answer(vexlin_discovery_host_t *answer, void *user) {
  auto *service = static_cast<vexlin_discovery_service_t *>(user);
  vexlin_mutex_guard_t lock(&service->state_mutex);
  if (!answer->host_id) {
    VEXLIN_LOGE(service->log, "Discovery Service received host without id");
    return;
  }
  bool changed = false;
  size_t index = 0;
  while (index < service->hosts_count && strcmp(service->hosts[index].host_id, answer->host_id) != 0) index++;
  if (index == service->hosts_count) {
    if (service->hosts_count == service->options.hosts_max) {
      VEXLIN_LOGE(service->log, "Discovery Service received new host, but no space available");
      return;
    }
    VEXLIN_LOGI(service->log, "Discovery Service detected new host with id %s", answer->host_id);
    memset(&service->hosts[index], 0, sizeof service->hosts[index]);
    service->hosts_count++;
    changed = true;
  }
  vexlin_discovery_host_t *host = &service->hosts[index];
  service->host_ping_index[index] = service->ping_index;
  if (host->state != answer->state || host->host_request_port != answer->host_request_port) changed = true;
  host->state = answer->state;
  host->host_request_port = answer->host_request_port;
  for (size_t i = 0; i < kTextFields; i++) {
    const char **stored = text_field(host, i);
    const char *given = *text_field(answer, i);
    if (!texts_differ(*stored, given)) continue;
    free(const_cast<char *>(*stored));
    *stored = given ? strdup(given) : nullptr;
    changed = true;
  }
  if (!host->host_id) {
    // Only a new host can get here (a known one has an equal id): without its id it could never
    // be found again, so it does not enter the table.
    host_texts_free(host);
    memset(host, 0, sizeof *host);
    service->hosts_count--;
    return;
  }
  if (changed) report(service);
}

// Step of every cycle: a new ping index, and every host silent for too long leaves the table.
void drop_silent_hosts(vexlin_discovery_service_t *service) {
  vexlin_mutex_lock(&service->state_mutex);
  service->ping_index++;
  bool dropped = false;
  size_t kept = 0;
  for (size_t i = 0; i < service->hosts_count; i++) {
    // ping_index never falls behind a host's index; the difference can't overflow like a sum
    // with a large host_drop_pings would.
    if (service->ping_index - service->host_ping_index[i] > service->options.host_drop_pings) {
      VEXLIN_LOGI(service->log, "Discovery Service: Host with id %s is no longer available",
                  service->hosts[i].host_id);
      host_texts_free(&service->hosts[i]);
      dropped = true;
      continue;
    }
    if (kept != i) {
      service->hosts[kept] = service->hosts[i];
      service->host_ping_index[kept] = service->host_ping_index[i];
    }
    kept++;
  }
  for (size_t i = kept; i < service->hosts_count; i++) memset(&service->hosts[i], 0, sizeof service->hosts[i]);
  service->hosts_count = kept;
  if (dropped) report(service);
  vexlin_mutex_unlock(&service->state_mutex);
}

// False while the host name is still unresolved: the cycle sends nothing.
bool resolve_send_host(vexlin_discovery_service_t *service) {
  if (!service->options.send_host) return true;
  addrinfo hints{};
  hints.ai_family = service->options.send_addr->sa_family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *results = nullptr;
  if (getaddrinfo(service->options.send_host, nullptr, &hints, &results) != 0) {
    VEXLIN_LOGE(service->log, "getaddrinfo failed");
    return false;
  }
  bool found = false;
  for (addrinfo *ai = results; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // The copy of the send address has room for any address (see init).
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    memcpy(service->options.send_addr, ai->ai_addr, ai->ai_addrlen);
    found = true;
  }
  freeaddrinfo(results);
  if (!found) {
    VEXLIN_LOGE(service->log, "Failed to get addr for hostname");
    return false;
  }
  free(service->options.send_host);
  service->options.send_host = nullptr;
  return true;
}

bool is_limited_broadcast(const sockaddr *addr) {
  return addr->sa_family == AF_INET &&
         reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr == htonl(INADDR_BROADCAST);
}

// One search to the send address and, for the limited broadcast, to every extra broadcast.
void send_search(vexlin_discovery_service_t *service, const char *version, uint16_t port, const char *fail_text,
                 const char *extra_fail_text) {
  vexlin_discovery_packet_t packet{};
  packet.cmd = VEXLIN_DISCOVERY_CMD_SRCH;
  packet.protocol_version = version;
  sockaddr *addr = service->options.send_addr;
  const socklen_t len = static_cast<socklen_t>(service->options.send_addr_size);
  const bool broadcast = is_limited_broadcast(addr);
  set_port(addr, port);
  if (vexlin_discovery_send(&service->discovery, &packet, addr, len) != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGE(service->log, "%s", fail_text);
  if (!broadcast) return;
  for (size_t i = 0; i < service->options.broadcast_num; i++) {
    auto *extra = reinterpret_cast<sockaddr *>(&service->options.broadcast_addrs[i]);
    set_port(extra, port);
    if (vexlin_discovery_send(&service->discovery, &packet, extra, len) != VEXLIN_ERR_SUCCESS)
      VEXLIN_LOGE(service->log, "%s", extra_fail_text);
  }
}

void run_cycle(vexlin_discovery_service_t *service) {
  drop_silent_hosts(service);
  if (!resolve_send_host(service)) return;
  const int family = service->options.send_addr->sa_family;
  if (family != AF_INET && family != AF_INET6) {
    VEXLIN_LOGE(service->log, "Discovery Service send_addr has unknown sa_family");
    return;
  }
  const vexlin_discovery_ports_t ports = vexlin_discovery_ports_get();
  send_search(service, VEXLIN_DISCOVERY_PROTOCOL_VERSION_GEN4, ports.gen4,
              "Discovery Service failed to send ping for Gen4",
              "Discovery Service failed to send extra broadcast ping for Gen4");
  send_search(service, VEXLIN_DISCOVERY_PROTOCOL_VERSION_GEN5, ports.gen5,
              "Discovery Service failed to send ping for Gen5",
              "Discovery Service failed to send extra broadcast ping for Gen5");
}

bool stop_requested(void *user) { return static_cast<vexlin_bool_pred_cond_t *>(user)->pred; }

// Waits on stop_cond (its mutex held) for ms: 15 when the time passed, 0 when stopped. The
// flag is looked at on every wake, so a stop is never missed while the test clock waits in
// short slices.
VexlinErrorCode wait_stop(vexlin_discovery_service_t *service, uint64_t ms) {
  const uint64_t now_ms = vexlin_time_now_monotonic_us() / 1000;
  const uint64_t deadline_ms = ms > UINT64_MAX - now_ms ? UINT64_MAX : now_ms + ms;
  return vexlin_cond_wait_until_pred(&service->stop_cond.cond, &service->stop_cond.mutex, deadline_ms,
                                     stop_requested, &service->stop_cond);
}

void *service_thread_func(void *user) {
  auto *service = static_cast<vexlin_discovery_service_t *>(user);
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_DISCOVERY_SERVICE);
  if (vexlin_bool_pred_cond_lock(&service->stop_cond) != VEXLIN_ERR_SUCCESS) return nullptr;
  if (vexlin_discovery_thread_start(&service->discovery_thread, &service->discovery, on_host_answer, service) !=
      VEXLIN_ERR_SUCCESS) {
    vexlin_bool_pred_cond_unlock(&service->stop_cond);
    return nullptr;
  }
  VexlinErrorCode rc = wait_stop(service, service->options.ping_initial_ms);
  while (rc == VEXLIN_ERR_TIMEOUT) {
    run_cycle(service);
    rc = wait_stop(service, service->options.ping_ms);
  }
  vexlin_discovery_thread_stop(&service->discovery_thread);
  vexlin_bool_pred_cond_unlock(&service->stop_cond);
  return nullptr;
}

void free_copies(vexlin_discovery_service_t *service) {
  free(service->options.send_addr);
  free(service->options.broadcast_addrs);
  free(service->options.send_host);
  service->options.send_addr = nullptr;
  service->options.broadcast_addrs = nullptr;
  service->options.send_host = nullptr;
}
}  // namespace

VexlinErrorCode vexlin_discovery_service_init(vexlin_discovery_service_t *service,
                                              const vexlin_discovery_service_options_t *options, vexlin_log_t *log) {
  service->log = log;
  service->options = *options;
  service->options.send_addr = nullptr;
  service->options.broadcast_addrs = nullptr;
  service->options.send_host = nullptr;
  service->ping_index = 0;
  service->hosts = static_cast<vexlin_discovery_host_t *>(calloc(options->hosts_max, sizeof(vexlin_discovery_host_t)));
  service->host_ping_index = static_cast<uint64_t *>(calloc(options->hosts_max, sizeof(uint64_t)));
  // calloc(0, ...) may give null: an empty table is still a table.
  if (options->hosts_max && (!service->hosts || !service->host_ping_index)) {
    free(service->hosts);
    free(service->host_ping_index);
    return VEXLIN_ERR_MEMORY;
  }
  service->hosts_count = 0;
  VexlinErrorCode rc = vexlin_mutex_init(&service->state_mutex, false);
  if (rc != VEXLIN_ERR_SUCCESS) goto fail_hosts;

  // The copy has room for any socket address, whatever size the caller gave: the service
  // thread writes ports and resolved addresses into it.
  rc = VEXLIN_ERR_MEMORY;
  service->options.send_addr = static_cast<sockaddr *>(calloc(1, sizeof(sockaddr_storage)));
  if (!service->options.send_addr) goto fail_mutex;
  memcpy(service->options.send_addr, options->send_addr,
         options->send_addr_size < sizeof(sockaddr_storage) ? options->send_addr_size : sizeof(sockaddr_storage));
  if (options->broadcast_addrs && options->broadcast_num) {
    service->options.broadcast_addrs =
        static_cast<sockaddr_storage *>(malloc(options->broadcast_num * sizeof(sockaddr_storage)));
    if (!service->options.broadcast_addrs) goto fail_copies;
    memcpy(service->options.broadcast_addrs, options->broadcast_addrs,
           options->broadcast_num * sizeof(sockaddr_storage));
  } else {
    service->options.broadcast_num = 0;
  }
  if (options->send_host) {
    service->options.send_host = strdup(options->send_host);
    if (!service->options.send_host) goto fail_copies;
  }

  rc = vexlin_discovery_init(&service->discovery, log, service->options.send_addr->sa_family);
  if (rc != VEXLIN_ERR_SUCCESS) goto fail_copies;
  rc = vexlin_bool_pred_cond_init(&service->stop_cond);
  if (rc != VEXLIN_ERR_SUCCESS) goto fail_discovery;
  rc = vexlin_thread_create(&service->thread, service_thread_func, service);
  if (rc != VEXLIN_ERR_SUCCESS) goto fail_cond;
  vexlin_thread_set_name(&service->thread, "Vexlin Discovery Service");
  return VEXLIN_ERR_SUCCESS;

fail_cond:
  vexlin_bool_pred_cond_fini(&service->stop_cond);
fail_discovery:
  vexlin_discovery_fini(&service->discovery);
fail_copies:
  free_copies(service);
fail_mutex:
  vexlin_mutex_fini(&service->state_mutex);
fail_hosts:
  free(service->hosts);
  free(service->host_ping_index);
  service->hosts = nullptr;
  service->host_ping_index = nullptr;
  return rc;
}

void vexlin_discovery_service_fini(vexlin_discovery_service_t *service) {
  vexlin_bool_pred_cond_signal(&service->stop_cond);
  vexlin_thread_join(&service->thread, nullptr);
  vexlin_bool_pred_cond_fini(&service->stop_cond);
  vexlin_discovery_fini(&service->discovery);
  vexlin_mutex_fini(&service->state_mutex);
  free_copies(service);
  for (size_t i = 0; i < service->hosts_count; i++) host_texts_free(&service->hosts[i]);
  free(service->hosts);
  free(service->host_ping_index);
  service->hosts = nullptr;
  service->host_ping_index = nullptr;
  service->hosts_count = 0;
}
