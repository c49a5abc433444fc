// The discovery service: a live table of the consoles that answer searches. Its own thread
// ("Vexlin Discovery Service") sends a Gen4 and a Gen5 search every cycle to one destination and
// drops hosts that stayed silent too long; the discovery receive thread feeds every answer
// into the table. Every change of the table is reported with the whole table.
//
// Locks: state_mutex guards hosts, host_ping_index, hosts_count (and ping_index's increments).
// The service thread holds stop_cond's mutex except while it waits on it, and takes
// state_mutex inside it; the answer handler takes only state_mutex. The callback runs under
// state_mutex, on the receive thread (added or changed hosts) or the service thread (drops).
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "vexlin/common.h"
#include "vexlin/discovery.h"
#include "vexlin/log.h"
#include "vexlin/thread.h"

// The records and their texts belong to the service and may change once the callback returns;
// the receiver copies what it keeps and must not call the service from inside.
typedef void (*vexlin_discovery_service_hosts_cb_t)(vexlin_discovery_host_t *hosts, size_t hosts_count,
                                                    void *user);

typedef struct vexlin_discovery_service_options_t {
  size_t hosts_max;
  uint64_t host_drop_pings;  // cycles a host may stay silent
  uint64_t ping_ms;          // between two cycles
  uint64_t ping_initial_ms;  // before the first cycle
  struct sockaddr *send_addr;  // where searches go; its family is the socket's; port ignored
  size_t send_addr_size;
  struct sockaddr_storage *broadcast_addrs;  // extra IPv4 broadcasts, used with 255.255.255.255; may be null
  size_t broadcast_num;
  char *send_host;  // resolved into send_addr once before the searches; may be null
  vexlin_discovery_service_hosts_cb_t cb;  // may be null
  void *cb_user;
} vexlin_discovery_service_options_t;

typedef struct vexlin_discovery_service_t {
  vexlin_log_t *log;
  vexlin_discovery_service_options_t options;  // send_addr, broadcast_addrs, send_host: own copies
  vexlin_discovery_t discovery;
  uint64_t ping_index;  // cycles begun
  vexlin_discovery_host_t *hosts;  // hosts_max records, texts owned, in order of first answer
  uint64_t *host_ping_index;  // per host: ping_index when its last answer arrived
  size_t hosts_count;
  vexlin_mutex_t state_mutex;
  vexlin_thread_t thread;
  vexlin_bool_pred_cond_t stop_cond;
  vexlin_discovery_thread_t discovery_thread;
} vexlin_discovery_service_t;

VexlinErrorCode vexlin_discovery_service_init(vexlin_discovery_service_t *service,
                                              const vexlin_discovery_service_options_t *options, vexlin_log_t *log);
// Stops both threads (up to the end of one cycle) and releases everything.
void vexlin_discovery_service_fini(vexlin_discovery_service_t *service);
