// Console registration: one run on a thread of its own proves that the client knows the PIN
// shown on the console, and receives the console's identity and the long-lived keys of every
// later session. On the local network it finds the console with a search datagram on UDP
// 9295 and posts the encrypted request over TCP to whoever answered; over the
// remote-connection path (holepunch_info and rudp given) it uses reliable UDP instead.
//
// Threads: the caller starts, stops and finishes the run; everything else, the callback
// included, runs on the registration thread. A run shares nothing with other runs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "vexlin/rpversion.h"
#include "vexlin/stoppipe.h"
#include "vexlin/thread.h"
#include "vantro_console_ports.h"

struct vexlin_holepunch_regist_info_t;  // vexlin/holepunch.h
struct vexlin_rudp_t;

#define VEXLIN_REGIST_PORT VANTRO_CONSOLE_SESSION_PORT  // the registration answers on the session port
#define VEXLIN_REGIST_PAYLOAD_PREFIX_SIZE 480
#define VEXLIN_REGIST_PAYLOAD_SIZE 1024
#define VEXLIN_CONSOLENET_ACCOUNT_ID_BYTES 8

typedef struct vexlin_regist_info_t {
  VexlinTarget target;
  const char *host;       // address or host name; the broadcast address with broadcast
  bool broadcast;
  const char *consolenet_online_id;  // or null; used only for Gen4 targets below 1000
  uint8_t consolenet_account_id[VEXLIN_CONSOLENET_ACCOUNT_ID_BYTES];
  uint32_t pin;          // secret: never logged, zeroed when the run is done with it
  uint32_t console_pin;  // not sent, only copied into the result
  struct vexlin_holepunch_regist_info_t *holepunch_info;  // or null
  struct vexlin_rudp_t *rudp;                             // only together with holepunch_info
} vexlin_regist_info_t;

typedef struct vexlin_registered_host_t {
  VexlinTarget target;
  char ap_ssid[0x30];
  char ap_bssid[0x20];
  char ap_key[0x50];
  char ap_name[0x20];
  uint8_t server_mac[6];
  char server_nickname[0x20];
  char rp_regist_key[VEXLIN_RPCRYPT_KEY_SIZE];  // secret
  uint32_t rp_key_type;
  uint8_t rp_key[VEXLIN_RPCRYPT_KEY_SIZE];  // secret
  uint32_t console_pin;
} vexlin_registered_host_t;

typedef enum {
  VEXLIN_REGIST_EVENT_TYPE_CANCELED = 0,
  VEXLIN_REGIST_EVENT_TYPE_FAILED = 1,
  VEXLIN_REGIST_EVENT_TYPE_SUCCESS = 2,
} vexlin_regist_event_type_t;

typedef struct vexlin_regist_event_t {
  vexlin_regist_event_type_t type;
  vexlin_registered_host_t *registered_host;  // null unless success
} vexlin_regist_event_t;

// Runs on the registration thread. The event and the record live only during the call (the
// record is wiped right after it); copy what you keep.
typedef void (*vexlin_regist_cb_t)(vexlin_regist_event_t *event, void *user);

typedef struct vexlin_regist_t {
  vexlin_log_t *log;
  vexlin_regist_info_t info;  // a copy; host and consolenet_online_id point to the run's own copies
  char *host_copy;
  char *consolenet_online_id_copy;
  vexlin_regist_cb_t cb;
  void *cb_user;
  vexlin_thread_t thread;
  vexlin_stop_pipe_t stop_pipe;
} vexlin_regist_t;

// After 0 the callback is called exactly once with the outcome. 4 when a copy fails; the stop
// pipe's or the thread's error otherwise (nothing is left then).
VexlinErrorCode vexlin_regist_start(vexlin_regist_t *regist, vexlin_log_t *log, const vexlin_regist_info_t *info,
                                    vexlin_regist_cb_t cb, void *cb_user);
// The run ends as canceled at its next wait. Returns at once.
void vexlin_regist_stop(vexlin_regist_t *regist);
// Joins the thread and releases the run's copies (the PIN is zeroed first).
void vexlin_regist_fini(vexlin_regist_t *regist);
