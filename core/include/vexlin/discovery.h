// LAN discovery and wake-up: the discovery socket, the search and wake-up datagrams, the parser
// of console answers into host records, the receive thread ("Vexlin Discovery") that hands
// parsed answers to a callback, and three pure functions on host records.
//
// Discovery always uses plain UDP sockets of the operating system, never the tunnel.
// The receive thread is the only reader of a discovery socket; any other thread may send on it
// at the same time. The callback runs on the receive thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "vexlin/rpversion.h"
#include "vexlin/sock.h"
#include "vexlin/stoppipe.h"
#include "vexlin/thread.h"

#define VEXLIN_DISCOVERY_PROTOCOL_VERSION_GEN4 "00020020"
#define VEXLIN_DISCOVERY_PROTOCOL_VERSION_GEN5 "00030010"
// Consoles listen for searches and wake-ups here.
#define VEXLIN_DISCOVERY_PORT_GEN4 987
#define VEXLIN_DISCOVERY_PORT_GEN5 9302
// The discovery socket binds the first free port of this range.
#define VEXLIN_DISCOVERY_LOCAL_PORT_FIRST 9303
#define VEXLIN_DISCOVERY_LOCAL_PORT_LAST 9319
// Longest text of a datagram (the NUL that is sent behind it not counted).
#define VEXLIN_DISCOVERY_TEXT_MAX 511
// Size of the buffer for a host record's address text.
#define VEXLIN_DISCOVERY_ADDR_TEXT_SIZE 64

typedef enum : int32_t {
  VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN = 0,
  VEXLIN_DISCOVERY_HOST_STATE_READY = 1,    // status code 200
  VEXLIN_DISCOVERY_HOST_STATE_STANDBY = 2,  // status code 620
} VexlinDiscoveryHostState;

// One answer of one console. Every text may be null when the answer lacks its key. A record
// made by the parser owns no text: they point into the receive buffer and the address buffer.
typedef struct vexlin_discovery_host_t {
  VexlinDiscoveryHostState state;
  uint16_t host_request_port;
  const char *host_addr;
  const char *system_version;
  const char *device_discovery_protocol_version;
  const char *host_name;
  const char *host_type;
  const char *host_id;
  const char *running_app_titleid;
  const char *running_app_name;
} vexlin_discovery_host_t;

typedef struct vexlin_discovery_t {
  vexlin_log_t *log;
  vexlin_socket_t socket;  // VEXLIN_INVALID_SOCKET when closed
  struct sockaddr_storage local_addr;  // family and port the socket is bound to
} vexlin_discovery_t;

typedef enum : int32_t {
  VEXLIN_DISCOVERY_CMD_SRCH = 0,
  VEXLIN_DISCOVERY_CMD_WAKEUP = 1,
} VexlinDiscoveryCmd;

typedef struct vexlin_discovery_packet_t {
  VexlinDiscoveryCmd cmd;
  const char *protocol_version;  // not owned
  uint64_t user_credential;      // wake-up only
} vexlin_discovery_packet_t;

typedef void (*vexlin_discovery_cb_t)(vexlin_discovery_host_t *host, void *user);

typedef struct vexlin_discovery_thread_t {
  vexlin_discovery_t *discovery;
  vexlin_thread_t thread;
  vexlin_stop_pipe_t stop_pipe;
  vexlin_discovery_cb_t cb;
  void *cb_user;
} vexlin_discovery_thread_t;

// The ports discovery uses. The product always runs with the defaults above; tests move them
// so that several runs can share one loopback. Process-wide; set while no discovery runs.
typedef struct vexlin_discovery_ports_t {
  uint16_t local_first;
  uint16_t local_last;
  uint16_t gen4;
  uint16_t gen5;
} vexlin_discovery_ports_t;

// Null restores the defaults.
void vexlin_discovery_ports_set(const vexlin_discovery_ports_t *ports);
vexlin_discovery_ports_t vexlin_discovery_ports_get(void);

// family: AF_INET or AF_INET6 (else 11). 6 when no socket can be created or bound.
VexlinErrorCode vexlin_discovery_init(vexlin_discovery_t *discovery, vexlin_log_t *log, int family);
void vexlin_discovery_fini(vexlin_discovery_t *discovery);

// The text length without the NUL (possibly larger than the buffer), or -1 for a packet
// without protocol version or with an unknown command.
int vexlin_discovery_packet_fmt(char *buf, size_t buf_size, const vexlin_discovery_packet_t *packet);
// Sends the text and its NUL in one datagram. 11 for a destination of another family than the
// socket's, 1 for a packet that can't be formatted, 12 for a text of 512 characters or more,
// 6 when the send fails.
VexlinErrorCode vexlin_discovery_send(vexlin_discovery_t *discovery, const vexlin_discovery_packet_t *packet,
                                      const struct sockaddr *addr, socklen_t addr_len);

// Parses an answer (changed in place) into host. The texts point into buf and addr_buf.
// 11 for a wrong status line, else the HTTP reader's result.
VexlinErrorCode vexlin_discovery_srch_response_parse(vexlin_discovery_host_t *host, const struct sockaddr *addr,
                                                     char *addr_buf, size_t addr_buf_size, char *buf,
                                                     size_t buf_size);

VexlinErrorCode vexlin_discovery_thread_start(vexlin_discovery_thread_t *thread, vexlin_discovery_t *discovery,
                                              vexlin_discovery_cb_t cb, void *cb_user);
// The same, ending after the first valid answer that reached a callback.
VexlinErrorCode vexlin_discovery_thread_start_oneshot(vexlin_discovery_thread_t *thread,
                                                      vexlin_discovery_t *discovery, vexlin_discovery_cb_t cb,
                                                      void *cb_user);
VexlinErrorCode vexlin_discovery_thread_stop(vexlin_discovery_thread_t *thread);

// Sends one wake-up datagram to host (address text). discovery may be null: a temporary
// socket is opened for the call. The credential is the registration key read as hexadecimal.
VexlinErrorCode vexlin_discovery_wakeup(vexlin_log_t *log, vexlin_discovery_t *discovery, const char *host,
                                        uint64_t user_credential, bool gen5);

const char *vexlin_discovery_host_state_string(VexlinDiscoveryHostState state);
bool vexlin_discovery_host_is_gen5(const vexlin_discovery_host_t *host);
VexlinTarget vexlin_discovery_host_system_version_target(const vexlin_discovery_host_t *host);
