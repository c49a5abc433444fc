// The console maker's remote-connection path: the account's console list and the client
// device identifier of the login link (no session needed, caller's thread, no state kept),
// and the remote-connection session with its push notifications and session messages.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "vexlin/sock.h"
#include "vexlin/stoppipe.h"
#include "vexlin/thread.h"

typedef enum : uint32_t {
  VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN4 = 0,
  VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5 = 1,
} VexlinHolepunchConsoleType;

#define VEXLIN_HOLEPUNCH_DEVICE_NAME_SIZE 32
#define VEXLIN_HOLEPUNCH_DUID_SIZE 32
// 16 prefix digits, 32 hexadecimal digits.
#define VEXLIN_HOLEPUNCH_CLIENT_DEVICE_UID_LEN 48

typedef struct vexlin_holepunch_device_info_t {
  VexlinHolepunchConsoleType console_type;
  char device_name[VEXLIN_HOLEPUNCH_DEVICE_NAME_SIZE];
  uint8_t device_uid[VEXLIN_HOLEPUNCH_DUID_SIZE];
  bool remote_stream_enabled;
} vexlin_holepunch_device_info_t;

// One blocking HTTPS request (5 s limit) for the first page of the account's consoles.
// On 0 *devices (heap, the caller frees it) and *device_count are set; on failure *devices is
// null. Only Gen5 is accepted (11). 21 for an HTTP error status, 6 for other transfer
// failures, 1 for an answer that isn't the expected JSON.
VexlinErrorCode vexlin_holepunch_list_devices(const char *consolenet_oauth2_token, VexlinHolepunchConsoleType console_type,
                                              vexlin_holepunch_device_info_t **devices, size_t *device_count,
                                              vexlin_log_t *log);
void vexlin_holepunch_free_device_list(vexlin_holepunch_device_info_t **devices);

// Writes the 48-character identifier and its NUL; 12 when *out_size is 48 or less.
VexlinErrorCode vexlin_holepunch_generate_client_device_uid(char *out, size_t *out_size);

// ---------------------------------------------------------------------------------------------
// Remote-connection session: a remote-streaming session with the console maker's session manager,
// its push WebSocket and the session messages exchanged with the console.

struct json_object;
struct UPNPUrls;
struct IGDdatas;

// Progress bits; a step sets its bit under the state mutex and no bit is ever cleared.
typedef enum : uint32_t {
  VEXLIN_HOLEPUNCH_SESSION_STATE_INIT = 0x1,
  VEXLIN_HOLEPUNCH_SESSION_STATE_WS_OPEN = 0x2,
  VEXLIN_HOLEPUNCH_SESSION_STATE_CREATED = 0x4,
  VEXLIN_HOLEPUNCH_SESSION_STATE_STARTED = 0x8,
  VEXLIN_HOLEPUNCH_SESSION_STATE_CLIENT_JOINED = 0x10,
  VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_SENT = 0x20,
  VEXLIN_HOLEPUNCH_SESSION_STATE_CONSOLE_JOINED = 0x40,
  VEXLIN_HOLEPUNCH_SESSION_STATE_CUSTOMDATA1_RECEIVED = 0x80,
  VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_OFFER_RECEIVED = 0x100,
  VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_OFFER_SENT = 0x200,
  VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_CONSOLE_ACCEPTED = 0x400,
  VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_CLIENT_ACCEPTED = 0x800,
  VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_ESTABLISHED = 0x1000,
  VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_OFFER_RECEIVED = 0x2000,
  VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_OFFER_SENT = 0x4000,
  VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_CONSOLE_ACCEPTED = 0x8000,
  VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_CLIENT_ACCEPTED = 0x10000,
  VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_ESTABLISHED = 0x20000,
  VEXLIN_HOLEPUNCH_SESSION_STATE_DELETED = 0x40000,
} VexlinHolepunchSessionState;

// Kinds of push notifications, one bit each so that waits can take a mask.
typedef enum : uint32_t {
  VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN = 0,
  VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_CREATED = 1,
  VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED = 2,
  VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_DELETED = 4,
  VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_CUSTOM_DATA1_UPDATED = 8,
  VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_MESSAGE_CREATED = 16,
  VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED = 32,
} VexlinHolepunchNotificationType;

typedef enum : uint32_t {
  VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_UNKNOWN = 0,
  VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER = 1,
  VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_RESULT = 4,
  VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT = 8,
  VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_TERMINATE = 16,
} VexlinHolepunchSessionMessageAction;

typedef enum : uint32_t {
  VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC = 0,
  VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL = 1,
  VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_STUN = 2,
  VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED = 3,
} VexlinHolepunchCandidateType;

typedef enum : uint32_t {
  VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_LOOKED_FOR = 1,
  VEXLIN_HOLEPUNCH_GATEWAY_STATUS_FOUND = 2,
  VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_FOUND = 4,
} VexlinHolepunchGatewayStatus;

#define VEXLIN_HOLEPUNCH_ADDR_SIZE 65  // 64 characters and NUL
#define VEXLIN_HOLEPUNCH_SESSION_ID_SIZE 37
#define VEXLIN_HOLEPUNCH_HASHED_ID_SIZE 20
#define VEXLIN_HOLEPUNCH_DATA_SIZE 16
#define VEXLIN_HOLEPUNCH_STUN_SERVERS_MAX 10
#define VEXLIN_HOLEPUNCH_DEFAULT_GUESSED_PORTS 75
#define VEXLIN_HOLEPUNCH_DEFAULT_GUESSING_SOCKS 250

typedef struct vexlin_holepunch_candidate_t {
  VexlinHolepunchCandidateType type;
  char addr[VEXLIN_HOLEPUNCH_ADDR_SIZE];
  char addr_mapped[VEXLIN_HOLEPUNCH_ADDR_SIZE];
  uint16_t port;
  uint16_t port_mapped;
} vexlin_holepunch_candidate_t;

typedef struct vexlin_holepunch_connection_request_t {
  uint32_t sid;
  uint32_t peer_sid;
  uint8_t skey[16];
  uint8_t nat_type;
  vexlin_holepunch_candidate_t *candidates;  // owned
  size_t num_candidates;
  uint8_t default_route_mac_addr[6];
  uint8_t local_hashed_id[VEXLIN_HOLEPUNCH_HASHED_ID_SIZE];
} vexlin_holepunch_connection_request_t;

// One queued push notification.
typedef struct vexlin_holepunch_notification_t {
  struct vexlin_holepunch_notification_t *next;
  VexlinHolepunchNotificationType type;
  struct json_object *json;  // owned
  char *raw;                 // owned copy of the frame text
  size_t raw_len;
} vexlin_holepunch_notification_t;

typedef struct vexlin_holepunch_session_message_t {
  VexlinHolepunchSessionMessageAction action;
  uint16_t req_id;
  uint16_t error;
  vexlin_holepunch_connection_request_t *conn_request;  // owned, null when none
  vexlin_holepunch_notification_t *notification;        // the queue entry it came in, not owned
} vexlin_holepunch_session_message_t;

typedef struct vexlin_holepunch_stun_server_t {
  char *host;  // owned
  uint16_t port;
} vexlin_holepunch_stun_server_t;

typedef struct vexlin_holepunch_regist_info_t {
  uint8_t data1[VEXLIN_HOLEPUNCH_DATA_SIZE];
  uint8_t data2[VEXLIN_HOLEPUNCH_DATA_SIZE];
  uint8_t custom_data1[VEXLIN_HOLEPUNCH_DATA_SIZE];
  char local_ip[VEXLIN_HOLEPUNCH_ADDR_SIZE];
} vexlin_holepunch_regist_info_t;

typedef struct vexlin_holepunch_session_t {
  char *oauth_header;       // "Authorization: Bearer <token>", owned
  char *session_id_header;  // "X-ConsoleNet-SESSION-MANAGER-SESSION-IDS: <id>", owned
  uint8_t console_duid[VEXLIN_HOLEPUNCH_DUID_SIZE];
  VexlinHolepunchConsoleType console_type;

  // Our own two candidates of the last offer; they fill in a selected candidate's mapped address.
  vexlin_holepunch_candidate_t *local_candidate;     // owned
  vexlin_holepunch_candidate_t *external_candidate;  // owned
  vexlin_holepunch_session_message_t *our_offer_msg;  // the prepared OFFER of the next hole, owned

  int64_t account_id;
  char *online_id;  // owned
  char session_id[VEXLIN_HOLEPUNCH_SESSION_ID_SIZE];
  char push_ctx_id[VEXLIN_HOLEPUNCH_SESSION_ID_SIZE];
  uint16_t sid_local;
  uint16_t sid_console;
  uint8_t hashed_id_local[VEXLIN_HOLEPUNCH_HASHED_ID_SIZE];
  uint8_t hashed_id_console[VEXLIN_HOLEPUNCH_HASHED_ID_SIZE];
  uint16_t local_req_id;  // next "reqId", starts at 1

  uint16_t upnp_ctrl_port;  // 0 = no mapping
  uint16_t upnp_data_port;
  int32_t stun_allocation_increment;  // -1 until measured
  bool stun_random_allocation;
  bool force_port_guessing;
  int32_t port_guessing_ports;
  int32_t port_guessing_socks;

  vexlin_holepunch_stun_server_t stun_server_list[VEXLIN_HOLEPUNCH_STUN_SERVERS_MAX];
  size_t num_stun_servers;
  vexlin_holepunch_stun_server_t stun_server_list_ipv6[VEXLIN_HOLEPUNCH_STUN_SERVERS_MAX];
  size_t num_stun_servers_ipv6;

  char upnp_gateway_lan_addr[VEXLIN_HOLEPUNCH_ADDR_SIZE];
  struct UPNPUrls *upnp_urls;  // owned
  struct IGDdatas *upnp_data;  // owned
  VexlinHolepunchGatewayStatus gateway_status;

  uint8_t data1[VEXLIN_HOLEPUNCH_DATA_SIZE];
  uint8_t data2[VEXLIN_HOLEPUNCH_DATA_SIZE];
  uint8_t custom_data1[VEXLIN_HOLEPUNCH_DATA_SIZE];

  char ps_ip[VEXLIN_HOLEPUNCH_ADDR_SIZE];  // the console's selected address, once the control hole is punched
  uint16_t ctrl_port;
  char client_local_ip[VEXLIN_HOLEPUNCH_ADDR_SIZE];  // set by the offer

  char *ws_fqdn;  // push server host, owned
  vexlin_thread_t ws_thread;
  bool ws_thread_started;
  bool ws_open;                // under cancel_mutex
  bool ws_thread_should_stop;  // under cancel_mutex
  bool ws_thread_ended;        // under state_mutex; the socket will not open any more

  vexlin_holepunch_notification_t *ws_notification_queue;  // head, oldest first
  vexlin_holepunch_notification_t *ws_notification_tail;
  vexlin_mutex_t notif_mutex;
  vexlin_cond_t notif_cond;

  vexlin_stop_pipe_t select_pipe;  // the WebSocket's and the candidate waits' stop pipe

  uint32_t state;  // VexlinHolepunchSessionState bits
  vexlin_mutex_t state_mutex;
  vexlin_cond_t state_cond;

  vexlin_mutex_t cancel_mutex;
  bool main_should_stop;

  vexlin_socket_t ipv4_sock;
  vexlin_socket_t ipv6_sock;
  vexlin_socket_t ctrl_sock;
  vexlin_socket_t data_sock;

  vexlin_log_t *log;
} vexlin_holepunch_session_t;

vexlin_holepunch_session_t *vexlin_holepunch_session_init(const char *consolenet_oauth2_token, vexlin_log_t *log);
VexlinErrorCode vexlin_holepunch_session_create(vexlin_holepunch_session_t *session);
VexlinErrorCode vexlin_holepunch_session_start(vexlin_holepunch_session_t *session,
                                               const uint8_t console_uid[VEXLIN_HOLEPUNCH_DUID_SIZE],
                                               VexlinHolepunchConsoleType console_type);
void vexlin_holepunch_session_force_port_guessing(vexlin_holepunch_session_t *session, bool force);
void vexlin_holepunch_session_set_port_guessing_ports(vexlin_holepunch_session_t *session, int ports);
void vexlin_holepunch_session_set_port_guessing_socks(vexlin_holepunch_session_t *session, int socks);
// Any thread, while another runs a blocking call; stop_thread also stops the push WebSocket.
void vexlin_holepunch_main_thread_cancel(vexlin_holepunch_session_t *session, bool stop_thread);
// Leaves the remote session and releases what the session holds; the owner then free()s the record.
void vexlin_holepunch_session_fini(vexlin_holepunch_session_t *session);

vexlin_holepunch_regist_info_t vexlin_get_regist_info(vexlin_holepunch_session_t *session);
void vexlin_get_ps_selected_addr(vexlin_holepunch_session_t *session, char *ps_ip);
uint16_t vexlin_get_ps_ctrl_port(vexlin_holepunch_session_t *session);
// 0 control, 1 data; null (and an Error) for anything else.
vexlin_socket_t *vexlin_get_holepunch_sock(vexlin_holepunch_session_t *session, uint8_t sock_type);
bool vexlin_holepunch_session_get_stun_allocation(vexlin_holepunch_session_t *session, int32_t *increment,
                                                  bool *random_allocation);

// ---- Inside the remote-connection path (session, push notifications, session messages) ----

// "Holepunch session state: %d = [ ✅INIT ... ]" at Verbose.
void vexlin_holepunch_log_session_state(vexlin_holepunch_session_t *session);
// Sets bits under the state mutex, writes the state log line and signals the state condition.
void vexlin_holepunch_session_set_state(vexlin_holepunch_session_t *session, uint32_t bits);

// First queued notification whose kind is in mask (it stays queued); 15 after the limit,
// 14 on a cancel.
VexlinErrorCode vexlin_holepunch_wait_for_notification(vexlin_holepunch_session_t *session,
                                      vexlin_holepunch_notification_t **notification, uint32_t types,
                                      uint64_t timeout_ms);
// Removes one notification from the queue and releases it.
void vexlin_holepunch_clear_notification(vexlin_holepunch_session_t *session, vexlin_holepunch_notification_t *notification);

struct json_object *vexlin_holepunch_session_message_get_payload(vexlin_log_t *log, struct json_object *notification_json);
VexlinErrorCode vexlin_holepunch_session_message_parse(vexlin_log_t *log, struct json_object *message_json,
                                      vexlin_holepunch_session_message_t **message);
void vexlin_holepunch_session_message_free(vexlin_holepunch_session_message_t *message);
VexlinErrorCode vexlin_holepunch_http_send_session_message(vexlin_holepunch_session_t *session,
                                          vexlin_holepunch_session_message_t *message, bool ack);
VexlinErrorCode vexlin_holepunch_wait_for_session_message(vexlin_holepunch_session_t *session,
                                         vexlin_holepunch_session_message_t **message, uint32_t types);
