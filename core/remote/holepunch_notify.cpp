// The remote-connection session's push notification queue, the waits on it and the
// session's state bits with their log line.
#include <cstdlib>
#include <json-c/json.h>
#include <string>

#include "vexlin/holepunch.h"

namespace {
struct StateName {
  uint32_t bit;
  const char *name;
};

// The order of the state log line: DELETED comes right after the socket.
constexpr StateName kStateNames[] = {
    {VEXLIN_HOLEPUNCH_SESSION_STATE_INIT, "INIT"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_WS_OPEN, "WS_OPEN"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_DELETED, "DELETED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_CREATED, "CREATED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_STARTED, "STARTED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_CLIENT_JOINED, "CLIENT_JOINED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_SENT, "DATA_SENT"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_CONSOLE_JOINED, "CONSOLE_JOINED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_CUSTOMDATA1_RECEIVED, "CUSTOMDATA1_RECEIVED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_OFFER_RECEIVED, "CTRL_OFFER_RECEIVED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_OFFER_SENT, "CTRL_OFFER_SENT"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_CONSOLE_ACCEPTED, "CTRL_CONSOLE_ACCEPTED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_CLIENT_ACCEPTED, "CTRL_CLIENT_ACCEPTED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_ESTABLISHED, "CTRL_ESTABLISHED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_OFFER_RECEIVED, "DATA_OFFER_RECEIVED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_OFFER_SENT, "DATA_OFFER_SENT"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_CONSOLE_ACCEPTED, "DATA_CONSOLE_ACCEPTED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_CLIENT_ACCEPTED, "DATA_CLIENT_ACCEPTED"},
    {VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_ESTABLISHED, "DATA_ESTABLISHED"},
};

}  // namespace

bool vexlin_holepunch_take_cancel(vexlin_holepunch_session_t *session) {
  vexlin_mutex_lock(&session->cancel_mutex);
  const bool canceled = session->main_should_stop;
  session->main_should_stop = false;
  vexlin_mutex_unlock(&session->cancel_mutex);
  return canceled;
}

std::string vexlin_holepunch_session_state_text(uint32_t state) {
  std::string text = "[";
  for (const auto &s : kStateNames) {
    if (!(state & s.bit)) continue;
    text += " \u2705";
    text += s.name;
  }
  text += " ]";
  return text;
}

void vexlin_holepunch_log_session_state(vexlin_holepunch_session_t *session) {
  VEXLIN_LOGV(session->log, "Holepunch session state: %d = %s", static_cast<int>(session->state),
              vexlin_holepunch_session_state_text(session->state).c_str());
}

void vexlin_holepunch_session_set_state(vexlin_holepunch_session_t *session, uint32_t bits) {
  vexlin_mutex_lock(&session->state_mutex);
  session->state |= bits;
  vexlin_holepunch_log_session_state(session);
  vexlin_cond_broadcast(&session->state_cond);
  vexlin_mutex_unlock(&session->state_mutex);
}

VexlinErrorCode vexlin_holepunch_wait_for_notification(vexlin_holepunch_session_t *session,
                                      vexlin_holepunch_notification_t **notification, uint32_t types,
                                      uint64_t timeout_ms) {
  const uint64_t start = vexlin_time_now_monotonic_ms();
  vexlin_mutex_guard_t lock(&session->notif_mutex);
  vexlin_holepunch_notification_t *scanned = nullptr;  // the last entry already looked at
  for (;;) {
    vexlin_holepunch_notification_t *n = scanned ? scanned->next : session->ws_notification_queue;
    for (; n; n = n->next) {
      scanned = n;
      if (n->type & types) {
        VEXLIN_LOGV(session->log, "wait_for_notification: Found notification of type %d", static_cast<int>(n->type));
        *notification = n;
        return VEXLIN_ERR_SUCCESS;
      }
    }
    // Checked before each wait as well, so that a cancel made just before the wait is not
    // left waiting for the whole time limit.
    if (vexlin_holepunch_take_cancel(session)) return VEXLIN_ERR_CANCELED;
    const uint64_t elapsed = vexlin_time_now_monotonic_ms() - start;
    if (elapsed >= timeout_ms) {
      VEXLIN_LOGE(session->log, "wait_for_notification: Timed out waiting for holepunch session messages");
      return VEXLIN_ERR_TIMEOUT;
    }
    VexlinErrorCode rc = vexlin_cond_timedwait(&session->notif_cond, &session->notif_mutex, timeout_ms - elapsed);
    if (rc != VEXLIN_ERR_SUCCESS && rc != VEXLIN_ERR_TIMEOUT) return rc;
  }
}

void vexlin_holepunch_notification_free(vexlin_holepunch_notification_t *notification) {
  if (!notification) return;
  if (notification->json) json_object_put(notification->json);
  free(notification->raw);
  free(notification);
}

void vexlin_holepunch_clear_notification(vexlin_holepunch_session_t *session, vexlin_holepunch_notification_t *notification) {
  if (!notification) return;
  vexlin_mutex_lock(&session->notif_mutex);
  vexlin_holepunch_notification_t *prev = nullptr;
  for (vexlin_holepunch_notification_t *n = session->ws_notification_queue; n; prev = n, n = n->next) {
    if (n != notification) continue;
    if (prev)
      prev->next = n->next;
    else
      session->ws_notification_queue = n->next;
    if (session->ws_notification_tail == n) session->ws_notification_tail = prev;
    vexlin_holepunch_notification_free(n);
    break;
  }
  vexlin_mutex_unlock(&session->notif_mutex);
}

void vexlin_holepunch_notification_enqueue(vexlin_holepunch_session_t *session, vexlin_holepunch_notification_t *notification) {
  notification->next = nullptr;
  vexlin_mutex_lock(&session->notif_mutex);
  if (session->ws_notification_tail)
    session->ws_notification_tail->next = notification;
  else
    session->ws_notification_queue = notification;
  session->ws_notification_tail = notification;
  vexlin_cond_broadcast(&session->notif_cond);
  vexlin_mutex_unlock(&session->notif_mutex);
}

void vexlin_holepunch_notification_clear_all(vexlin_holepunch_session_t *session) {
  vexlin_mutex_lock(&session->notif_mutex);
  vexlin_holepunch_notification_t *n = session->ws_notification_queue;
  while (n) {
    vexlin_holepunch_notification_t *next = n->next;
    vexlin_holepunch_notification_free(n);
    n = next;
  }
  session->ws_notification_queue = nullptr;
  session->ws_notification_tail = nullptr;
  vexlin_mutex_unlock(&session->notif_mutex);
}
