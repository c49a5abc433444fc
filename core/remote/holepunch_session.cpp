// The remote-connection session: made for the account's token, it registers a remote-streaming
// session with the session manager, keeps the push WebSocket open, asks the console to join
// and collects what the console sends back. Every blocking call runs on its caller's thread.
// These are the steps and their waits; the web requests they make are in
// holepunch_session_web.cpp.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <string>

#include "holepunch_internal.h"
#include "base64.h"
#include "vexlin/holepunch.h"
#include "vexlin/holepunch_offer.h"
#include "remote/holepunch_web.h"
#include "platform/socket.h"

namespace {
constexpr uint64_t kNotificationWaitMs = 30000;
constexpr uint64_t kDeletionWaitMs = 3000;

// Takes a pending cancel (or one the caller saw already) and logs that the step fn ends.
bool canceled_in(vexlin_holepunch_session_t *session, const char *fn, bool seen = false) {
  if (!vexlin_holepunch_take_cancel(session) && !seen) return false;
  VEXLIN_LOGI(session->log, "%s: canceled", fn);
  return true;
}

// customData1 comes base64-encoded twice; 16 to 20 bytes are accepted, the first 16 kept.
VexlinErrorCode decode_customdata1(vexlin_holepunch_session_t *session, const char *text) {
  uint8_t once[24];
  size_t once_size = sizeof(once);
  VexlinErrorCode rc = vexlin_base64_decode(text, strlen(text), once, &once_size);
  uint8_t twice[24];
  size_t twice_size = sizeof(twice);
  if (rc == VEXLIN_ERR_SUCCESS)
    rc = vexlin_base64_decode(reinterpret_cast<const char *>(once), once_size, twice, &twice_size);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: Failed to decode \"customData1\": '%s' with error %s", "***",
                vexlin_error_string(rc));
    return rc;
  }
  if (twice_size > 20) VEXLIN_LOGV(session->log, "decode_customdata1: customData1 decoded to %zu bytes (max %zu)", twice_size,
                                   static_cast<size_t>(20));
  if (twice_size < VEXLIN_HOLEPUNCH_DATA_SIZE || twice_size > 20) {
    VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: Failed to decode \"customData1\": '%s' with error %s", "***",
                vexlin_error_string(VEXLIN_ERR_UNKNOWN));
    return VEXLIN_ERR_UNKNOWN;
  }
  if (twice_size > VEXLIN_HOLEPUNCH_DATA_SIZE)
    VEXLIN_LOGI(session->log, "decode_customdata1: customData1 contains %zu extra byte(s); ignoring extras",
                twice_size - VEXLIN_HOLEPUNCH_DATA_SIZE);
  memcpy(session->custom_data1, twice, VEXLIN_HOLEPUNCH_DATA_SIZE);
  return VEXLIN_ERR_SUCCESS;
}

// One notification of start's wait, under the state mutex.
VexlinErrorCode handle_start_notification(vexlin_holepunch_session_t *session, vexlin_holepunch_notification_t *n) {
  json_object *v = nullptr;
  if (n->type == VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED) {
    if (json_pointer_get(n->json, "/body/data/members/0/deviceUniqueId", &v) != 0 ||
        !json_object_is_type(v, json_type_string)) {
      VEXLIN_LOGE(session->log,
                  "vexlin_holepunch_session_start: JSON does not contain member with a deviceUniqueId string field!");
      VEXLIN_LOGV(session->log, "%s", vexlin_holepunch_redact_secrets(vexlin_holepunch_json_pretty(n->json)).c_str());
      return VEXLIN_ERR_UNKNOWN;
    }
    const char *duid = json_object_get_string(v);
    if (strlen(duid) != 2 * VEXLIN_HOLEPUNCH_DUID_SIZE) {
      VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: \"deviceUniqueId\" has unexpected length, got %zu, expected 64",
                  strlen(duid));
      return VEXLIN_ERR_UNKNOWN;
    }
    uint8_t bytes[VEXLIN_HOLEPUNCH_DUID_SIZE];
    if (!vexlin_holepunch_hex_to_bytes(duid, bytes, sizeof(bytes))) {
      VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: Could not convert member duid to bytes");
      return VEXLIN_ERR_UNKNOWN;
    }
    if (session->console_type == VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5) {
      if (memcmp(bytes, session->console_duid, sizeof(bytes)) != 0) {
        VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: holepunch session does not contain console");
        return VEXLIN_ERR_UNKNOWN;
      }
    } else {
      memcpy(session->console_duid, bytes, sizeof(bytes));
    }
    session->state |= VEXLIN_HOLEPUNCH_SESSION_STATE_CONSOLE_JOINED;
    return VEXLIN_ERR_SUCCESS;
  }
  if (n->type == VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_CUSTOM_DATA1_UPDATED) {
    if (json_pointer_get(n->json, "/body/data/customData1", &v) != 0 || !json_object_is_type(v, json_type_string)) {
      VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: JSON does not contain \"customData1\" string field");
      return VEXLIN_ERR_UNKNOWN;
    }
    const char *text = json_object_get_string(v);
    if (strlen(text) != 32) {
      VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: \"customData1\" has unexpected length, got %zu, expected 32",
                  strlen(text));
      return VEXLIN_ERR_UNKNOWN;
    }
    VexlinErrorCode rc = decode_customdata1(session, text);
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    session->state |= VEXLIN_HOLEPUNCH_SESSION_STATE_CUSTOMDATA1_RECEIVED;
    return VEXLIN_ERR_SUCCESS;
  }
  VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: Got unexpected notification of type %d", static_cast<int>(n->type));
  return VEXLIN_ERR_UNKNOWN;
}

// One notification of the kinds in mask for the step named what ("creation", "start"); fn names
// the caller in the log lines. A time-out returns timeout_rc, any other failure a cancel.
VexlinErrorCode wait_step_notification(vexlin_holepunch_session_t *session, const char *fn, const char *what,
                                       uint32_t mask, VexlinErrorCode timeout_rc, vexlin_holepunch_notification_t **n) {
  const VexlinErrorCode rc = vexlin_holepunch_wait_for_notification(session, n, mask, kNotificationWaitMs);
  if (rc == VEXLIN_ERR_TIMEOUT) {
    VEXLIN_LOGE(session->log, "%s: Timed out waiting for holepunch session %s notifications.", fn, what);
    return timeout_rc;
  }
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGI(session->log, "%s: canceled", fn);
    return VEXLIN_ERR_CANCELED;
  }
  return VEXLIN_ERR_SUCCESS;
}

// Ends a step under the state mutex (taken by the caller, released here): a pending cancel
// ends the call, otherwise the record is checked, the state logged and the waiters woken;
// *state is the state the step ended with.
VexlinErrorCode finish_step_locked(vexlin_holepunch_session_t *session, const char *fn, bool view, uint32_t *state) {
  if (vexlin_holepunch_take_cancel(session)) {
    vexlin_mutex_unlock(&session->state_mutex);
    VEXLIN_LOGI(session->log, "%s: canceled", fn);
    return VEXLIN_ERR_CANCELED;
  }
  vexlin_holepunch_http_check_session(session, view);
  vexlin_holepunch_log_session_state(session);
  *state = session->state;
  vexlin_cond_broadcast(&session->state_cond);
  vexlin_mutex_unlock(&session->state_mutex);
  return VEXLIN_ERR_SUCCESS;
}
}  // namespace

vexlin_holepunch_session_t *vexlin_holepunch_session_init(const char *consolenet_oauth2_token, vexlin_log_t *log) {
  auto *session = static_cast<vexlin_holepunch_session_t *>(calloc(1, sizeof(vexlin_holepunch_session_t)));
  if (!session) return nullptr;
  const std::string bearer = std::string("Authorization: Bearer ") + (consolenet_oauth2_token ? consolenet_oauth2_token : "");
  session->oauth_header = strdup(bearer.c_str());
  if (!session->oauth_header) {
    free(session);
    return nullptr;
  }
  session->log = log;
  session->console_type = VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5;
  session->local_req_id = 1;
  session->stun_allocation_increment = -1;
  session->port_guessing_ports = VEXLIN_HOLEPUNCH_DEFAULT_GUESSED_PORTS;
  session->port_guessing_socks = VEXLIN_HOLEPUNCH_DEFAULT_GUESSING_SOCKS;
  session->gateway_status = VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_LOOKED_FOR;
  session->ipv4_sock = VEXLIN_INVALID_SOCKET;
  session->ipv6_sock = VEXLIN_INVALID_SOCKET;
  session->ctrl_sock = VEXLIN_INVALID_SOCKET;
  session->data_sock = VEXLIN_INVALID_SOCKET;
  vexlin_mutex_init(&session->notif_mutex, false);
  vexlin_cond_init(&session->notif_cond);
  vexlin_mutex_init(&session->state_mutex, false);
  vexlin_cond_init(&session->state_cond);
  vexlin_mutex_init(&session->cancel_mutex, false);
  if (vexlin_stop_pipe_init(&session->select_pipe) != VEXLIN_ERR_SUCCESS) {
    vexlin_mutex_fini(&session->notif_mutex);
    vexlin_cond_fini(&session->notif_cond);
    vexlin_mutex_fini(&session->state_mutex);
    vexlin_cond_fini(&session->state_cond);
    vexlin_mutex_fini(&session->cancel_mutex);
    free(session->oauth_header);
    free(session);
    return nullptr;
  }
  session->state = VEXLIN_HOLEPUNCH_SESSION_STATE_INIT;
  vexlin_holepunch_log_session_state(session);

  const std::string ctx = vexlin_holepunch_make_push_context_id();
  memcpy(session->push_ctx_id, ctx.c_str(), VEXLIN_HOLEPUNCH_SESSION_ID_SIZE);
  uint8_t sid[2];
  vexlin_random_bytes_crypt(sid, sizeof(sid));
  session->sid_local = static_cast<uint16_t>(sid[0] << 8 | sid[1]);
  vexlin_random_bytes_crypt(session->hashed_id_local, sizeof(session->hashed_id_local));
  vexlin_random_bytes_crypt(session->data1, sizeof(session->data1));
  vexlin_random_bytes_crypt(session->data2, sizeof(session->data2));
  return session;
}

VexlinErrorCode vexlin_holepunch_session_create(vexlin_holepunch_session_t *session) {
  VexlinErrorCode rc = vexlin_holepunch_http_get_websocket_fqdn(session);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  if (canceled_in(session, "vexlin_holepunch_session_create")) return VEXLIN_ERR_CANCELED;
  rc = vexlin_thread_create(&session->ws_thread, vexlin_holepunch_websocket_thread, session);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  session->ws_thread_started = true;
  vexlin_thread_set_name(&session->ws_thread, "Vexlin Holepunch WS");
  VEXLIN_LOGV(session->log, "vexlin_holepunch_session_create: Created websocket thread");

  vexlin_mutex_lock(&session->state_mutex);
  bool canceled = false;
  while (!(session->state & VEXLIN_HOLEPUNCH_SESSION_STATE_WS_OPEN) && !session->ws_thread_ended) {
    vexlin_mutex_lock(&session->cancel_mutex);
    canceled = session->main_should_stop;
    vexlin_mutex_unlock(&session->cancel_mutex);
    if (canceled) break;
    VEXLIN_LOGV(session->log, "vexlin_holepunch_session_create: Waiting for websocket to open...");
    vexlin_cond_wait(&session->state_cond, &session->state_mutex);
  }
  const bool opened = session->state & VEXLIN_HOLEPUNCH_SESSION_STATE_WS_OPEN;
  vexlin_mutex_unlock(&session->state_mutex);
  if (canceled_in(session, "vexlin_holepunch_session_create", canceled)) return VEXLIN_ERR_CANCELED;
  // The thread ended without a socket (its own line says why): nothing can arrive.
  if (!opened) return VEXLIN_ERR_NETWORK;

  rc = vexlin_holepunch_http_create_session(session);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  VEXLIN_LOGV(session->log, "vexlin_holepunch_session_create: Sent holepunch session creation request");
  if (canceled_in(session, "vexlin_holepunch_session_create")) return VEXLIN_ERR_CANCELED;

  for (;;) {
    vexlin_holepunch_notification_t *n = nullptr;
    rc = wait_step_notification(session, "vexlin_holepunch_session_create", "creation",
                                VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_CREATED |
                                    VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED,
                                VEXLIN_ERR_TIMEOUT, &n);
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    vexlin_mutex_lock(&session->state_mutex);
    if (n->type == VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_CREATED) {
      session->state |= VEXLIN_HOLEPUNCH_SESSION_STATE_CREATED;
      VEXLIN_LOGV(session->log, "vexlin_holepunch_session_create: Holepunch session created.");
      json_object *online = nullptr;
      if (json_pointer_get(n->json, "/to/onlineId", &online) != 0 || !json_object_is_type(online, json_type_string)) {
        VEXLIN_LOGE(session->log, "vexlin_holepunch_session_create: JSON does not contain member with online Id of user");
        VEXLIN_LOGV(session->log, "vexlin_holepunch_session_create: JSON was:\n%s",
                    vexlin_holepunch_redact_secrets(vexlin_holepunch_json_pretty(n->json)).c_str());
        vexlin_mutex_unlock(&session->state_mutex);
        return VEXLIN_ERR_UNKNOWN;
      }
      free(session->online_id);
      session->online_id = strdup(json_object_get_string(online));
      if (!session->online_id) {
        VEXLIN_LOGE(session->log, "vexlin_holepunch_session_create: could not allocate space for ConsoleNet online id string.");
        vexlin_mutex_unlock(&session->state_mutex);
        return VEXLIN_ERR_MEMORY;
      }
    } else {
      session->state |= VEXLIN_HOLEPUNCH_SESSION_STATE_CLIENT_JOINED;
      VEXLIN_LOGV(session->log, "vexlin_holepunch_session_create: Client joined.");
    }
    uint32_t state = 0;
    rc = finish_step_locked(session, "vexlin_holepunch_session_create", true, &state);
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    vexlin_holepunch_clear_notification(session, n);
    if ((state & VEXLIN_HOLEPUNCH_SESSION_STATE_CREATED) && (state & VEXLIN_HOLEPUNCH_SESSION_STATE_CLIENT_JOINED))
      return VEXLIN_ERR_SUCCESS;
  }
}

VexlinErrorCode vexlin_holepunch_session_start(vexlin_holepunch_session_t *session,
                                               const uint8_t console_uid[VEXLIN_HOLEPUNCH_DUID_SIZE],
                                               VexlinHolepunchConsoleType console_type) {
  vexlin_mutex_lock(&session->state_mutex);
  if (!(session->state & VEXLIN_HOLEPUNCH_SESSION_STATE_CREATED)) {
    vexlin_mutex_unlock(&session->state_mutex);
    VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: Holepunch session not created yet");
    return VEXLIN_ERR_UNINITIALIZED;
  }
  if (session->state & VEXLIN_HOLEPUNCH_SESSION_STATE_STARTED) {
    vexlin_mutex_unlock(&session->state_mutex);
    VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: Holepunch session already started");
    return VEXLIN_ERR_UNKNOWN;
  }
  session->console_type = console_type;
  vexlin_mutex_unlock(&session->state_mutex);

  VexlinErrorCode rc;
  if (console_type == VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5) {
    memcpy(session->console_duid, console_uid, VEXLIN_HOLEPUNCH_DUID_SIZE);
    VEXLIN_LOGV(session->log, "vexlin_holepunch_session_start: Starting holepunch session %s for the Gen5 console with duid %s",
                session->session_id, vexlin_holepunch_duid_hex(session->console_duid).c_str());
    rc = vexlin_holepunch_http_start_session(session);
    if (rc != VEXLIN_ERR_SUCCESS) {
      vexlin_holepunch_session_message_free(session->our_offer_msg);
      session->our_offer_msg = nullptr;
      free(session->local_candidate);
      session->local_candidate = nullptr;
      free(session->external_candidate);
      session->external_candidate = nullptr;
      VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: Starting holepunch session for Gen5 failed with error %d", rc);
      return rc;
    }
  } else {
    VEXLIN_LOGV(session->log,
                "vexlin_holepunch_session_start: Starting holepunch session %s for the Main Gen4 console registered to your "
                "ConsoleNet account",
                session->session_id);
    rc = vexlin_holepunch_http_gen4_session_wakeup(session);
    if (rc != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(session->log, "vexlin_holepunch_session_start: Starting holepunch session for Gen4 failed with error %d", rc);
      return rc;
    }
  }
  if (canceled_in(session, "vexlin_holepunch_session_start")) return VEXLIN_ERR_CANCELED;

  for (;;) {
    vexlin_holepunch_notification_t *n = nullptr;
    rc = wait_step_notification(session, "vexlin_holepunch_session_start", "start",
                                VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED |
                                    VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_CUSTOM_DATA1_UPDATED,
                                VEXLIN_ERR_HOST_DOWN, &n);
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    vexlin_mutex_lock(&session->state_mutex);
    rc = handle_start_notification(session, n);
    if (rc != VEXLIN_ERR_SUCCESS) {
      vexlin_mutex_unlock(&session->state_mutex);
      return rc;
    }
    vexlin_holepunch_clear_notification(session, n);
    uint32_t state = 0;
    rc = finish_step_locked(session, "vexlin_holepunch_session_start", false, &state);
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    if ((state & VEXLIN_HOLEPUNCH_SESSION_STATE_CONSOLE_JOINED) &&
        (state & VEXLIN_HOLEPUNCH_SESSION_STATE_CUSTOMDATA1_RECEIVED))
      return VEXLIN_ERR_SUCCESS;
  }
}

void vexlin_holepunch_session_force_port_guessing(vexlin_holepunch_session_t *session, bool force) {
  session->force_port_guessing = force;
}

void vexlin_holepunch_session_set_port_guessing_ports(vexlin_holepunch_session_t *session, int ports) {
  if (ports > 0) session->port_guessing_ports = ports;
}

void vexlin_holepunch_session_set_port_guessing_socks(vexlin_holepunch_session_t *session, int socks) {
  if (socks > 0) session->port_guessing_socks = socks;
}

void vexlin_holepunch_main_thread_cancel(vexlin_holepunch_session_t *session, bool stop_thread) {
  vexlin_mutex_lock(&session->cancel_mutex);
  if (stop_thread) {
    session->ws_thread_should_stop = true;
    vexlin_stop_pipe_stop(&session->select_pipe);
  } else {
    VEXLIN_LOGI(session->log, "Canceling establishing connection over ConsoleNet");
  }
  session->main_should_stop = true;
  vexlin_mutex_unlock(&session->cancel_mutex);
  // Under each condition's mutex, so that a waiter between its check and its wait still wakes.
  vexlin_mutex_lock(&session->notif_mutex);
  vexlin_cond_broadcast(&session->notif_cond);
  vexlin_mutex_unlock(&session->notif_mutex);
  vexlin_mutex_lock(&session->state_mutex);
  vexlin_cond_broadcast(&session->state_cond);
  vexlin_mutex_unlock(&session->state_mutex);
}

void vexlin_holepunch_session_fini(vexlin_holepunch_session_t *session) {
  if (!session) return;
  vexlin_mutex_lock(&session->cancel_mutex);
  const bool ws_open = session->ws_open;
  vexlin_mutex_unlock(&session->cancel_mutex);
  if (ws_open) {
    vexlin_holepunch_http_leave_session(session);

    vexlin_holepunch_notification_t *n = nullptr;
    VexlinErrorCode rc = vexlin_holepunch_wait_for_notification(
        session, &n, VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_DELETED | VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED,
        kDeletionWaitMs);
    if (rc == VEXLIN_ERR_SUCCESS) {
      vexlin_holepunch_session_set_state(session, VEXLIN_HOLEPUNCH_SESSION_STATE_DELETED);
      VEXLIN_LOGI(session->log, "vexlin_holepunch_session_fini: Holepunch session deleted.");
      vexlin_holepunch_clear_notification(session, n);
    } else if (rc == VEXLIN_ERR_TIMEOUT) {
      VEXLIN_LOGE(session->log, "vexlin_holepunch_session_fini: Timed out waiting for holepunch session deletion notifications.");
    } else {
      VEXLIN_LOGE(session->log, "vexlin_holepunch_session_fini: Failed to wait for holepunch session deletion notifications.");
    }
  }
  if (session->ws_thread_started) {
    vexlin_mutex_lock(&session->cancel_mutex);
    session->ws_thread_should_stop = true;
    vexlin_mutex_unlock(&session->cancel_mutex);
    vexlin_stop_pipe_stop(&session->select_pipe);
    vexlin_thread_join(&session->ws_thread, nullptr);
    session->ws_thread_started = false;
  }
  vexlin_holepunch_upnp_remove_mappings(session);
  // Sockets of an offer that was never punched; punched ones belong to whoever took them.
  for (vexlin_socket_t *sock : {&session->ipv4_sock, &session->ipv6_sock}) {
    if (*sock == VEXLIN_INVALID_SOCKET) continue;
    platform::socket_close(*sock);
    *sock = VEXLIN_INVALID_SOCKET;
  }

  free(session->oauth_header);
  session->oauth_header = nullptr;
  free(session->session_id_header);
  session->session_id_header = nullptr;
  free(session->online_id);
  session->online_id = nullptr;
  free(session->ws_fqdn);
  session->ws_fqdn = nullptr;
  vexlin_holepunch_session_message_free(session->our_offer_msg);
  session->our_offer_msg = nullptr;
  free(session->local_candidate);
  session->local_candidate = nullptr;
  free(session->external_candidate);
  session->external_candidate = nullptr;
  vexlin_holepunch_notification_clear_all(session);
  for (size_t i = 0; i < session->num_stun_servers; i++) free(session->stun_server_list[i].host);
  session->num_stun_servers = 0;
  for (size_t i = 0; i < session->num_stun_servers_ipv6; i++) free(session->stun_server_list_ipv6[i].host);
  session->num_stun_servers_ipv6 = 0;
  vexlin_stop_pipe_fini(&session->select_pipe);
  vexlin_mutex_fini(&session->notif_mutex);
  vexlin_cond_fini(&session->notif_cond);
  vexlin_mutex_fini(&session->state_mutex);
  vexlin_cond_fini(&session->state_cond);
  vexlin_mutex_fini(&session->cancel_mutex);
}

vexlin_holepunch_regist_info_t vexlin_get_regist_info(vexlin_holepunch_session_t *session) {
  vexlin_holepunch_regist_info_t info{};
  memcpy(info.data1, session->data1, sizeof(info.data1));
  memcpy(info.data2, session->data2, sizeof(info.data2));
  memcpy(info.custom_data1, session->custom_data1, sizeof(info.custom_data1));
  memcpy(info.local_ip, session->client_local_ip, sizeof(info.local_ip));
  return info;
}

void vexlin_get_ps_selected_addr(vexlin_holepunch_session_t *session, char *ps_ip) {
  memcpy(ps_ip, session->ps_ip, VEXLIN_HOLEPUNCH_ADDR_SIZE);
}

uint16_t vexlin_get_ps_ctrl_port(vexlin_holepunch_session_t *session) { return session->ctrl_port; }

vexlin_socket_t *vexlin_get_holepunch_sock(vexlin_holepunch_session_t *session, uint8_t sock_type) {
  if (sock_type == 0) return &session->ctrl_sock;
  if (sock_type == 1) return &session->data_sock;
  VEXLIN_LOGE(session->log, "chose an invalid holepunch port type!");
  return nullptr;
}

bool vexlin_holepunch_session_get_stun_allocation(vexlin_holepunch_session_t *session, int32_t *increment,
                                                  bool *random_allocation) {
  if (!session) return false;
  if (increment) *increment = session->stun_allocation_increment;
  if (random_allocation) *random_allocation = session->stun_random_allocation;
  return true;
}
