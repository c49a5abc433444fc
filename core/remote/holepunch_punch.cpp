// One hole punch: the console's OFFER and our RESULT, our OFFER and its RESULT, the
// candidate check, then ACCEPT both ways; the punched socket goes into the session.
// Session's caller thread; the WebSocket thread acknowledges repeated console OFFERs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "holepunch_internal.h"
#include "platform/socket.h"
#include "base64.h"
#include "vexlin/holepunch_punch.h"

namespace {

const char *kFn = "vexlin_holepunch_session_punch_holes";

bool all_zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

void log_connection_request(vexlin_log_t *log, const vexlin_holepunch_connection_request_t *req) {
  char skey[32] = "";
  vexlin_base64_encode(req->skey, sizeof req->skey, skey, sizeof skey);
  VEXLIN_LOGV(log, "-----------------CONNECTION REQUEST---------------------");
  VEXLIN_LOGV(log, "sid: %u", req->sid);
  VEXLIN_LOGV(log, "peer_sid: %u", req->peer_sid);
  VEXLIN_LOGV(log, "skey: %s", skey);
  VEXLIN_LOGV(log, "nat type %u", req->nat_type);
  if (!all_zero(req->default_route_mac_addr, sizeof req->default_route_mac_addr))
    VEXLIN_LOGV(log, "default_route_mac_addr: %s", vexlin_holepunch_bytes_hex(req->default_route_mac_addr, 6).c_str());
  if (!all_zero(req->local_hashed_id, sizeof req->local_hashed_id))
    VEXLIN_LOGV(log, "local hashed id %s", vexlin_holepunch_bytes_hex(req->local_hashed_id, sizeof req->local_hashed_id).c_str());
}

// A RESULT for request id req_id, without connection request.
VexlinErrorCode send_result(vexlin_holepunch_session_t *session, uint16_t req_id) {
  vexlin_holepunch_session_message_t ack{};
  ack.action = VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_RESULT;
  ack.req_id = req_id;
  ack.error = 0;
  return vexlin_holepunch_http_send_session_message(session, &ack, true);
}

// Step 5: the RESULT for our OFFER.
VexlinErrorCode wait_for_ack(vexlin_holepunch_session_t *session, uint16_t req_id) {
  for (;;) {
    vexlin_holepunch_session_message_t *msg = nullptr;
    VexlinErrorCode rc = vexlin_holepunch_wait_for_session_message(session, &msg, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_RESULT);
    if (rc == VEXLIN_ERR_TIMEOUT) {
      VEXLIN_LOGE(session->log, "wait_for_session_message_ack: Timed out waiting for holepunch session connection offer "
                                "ACK notification.");
      return rc;
    }
    if (rc != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(session->log, "wait_for_session_message_ack: Failed to wait for holepunch session connection offer ACK "
                                "notification.");
      return rc;
    }
    const bool ours = msg->req_id == req_id;
    if (!ours) {
      VEXLIN_LOGE(session->log, "wait_for_session_message_ack: Got ACK for unexpected request ID %d", msg->req_id);
      // Matched messages stay queued; this one has to go, or every later wait meets it again.
      vexlin_holepunch_clear_notification(session, msg->notification);
    }
    vexlin_holepunch_session_message_free(msg);
    if (ours) return VEXLIN_ERR_SUCCESS;
  }
}

}  // namespace

void vexlin_holepunch_fill_mapped_address(vexlin_holepunch_session_t *session, vexlin_holepunch_candidate_t *selected) {
  const bool local = selected->type == VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL ||
                     (selected->type == VEXLIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED && vexlin_holepunch_address_is_private(selected->addr));
  const vexlin_holepunch_candidate_t *own = local ? session->local_candidate : session->external_candidate;
  if (!own) return;
  snprintf(selected->addr_mapped, sizeof selected->addr_mapped, "%s", own->addr);
  selected->port_mapped = own->port;
}

namespace {

VexlinErrorCode send_accept(vexlin_holepunch_session_t *session, const vexlin_holepunch_candidate_t *selected) {
  vexlin_holepunch_candidate_t cand = *selected;
  vexlin_holepunch_connection_request_t req{};
  req.sid = session->sid_local;
  req.peer_sid = session->sid_console;
  req.nat_type = 0;
  req.candidates = &cand;
  req.num_candidates = 1;
  vexlin_holepunch_session_message_t msg{};
  msg.action = VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT;
  msg.req_id = session->local_req_id++;
  msg.error = 0;
  msg.conn_request = &req;
  return vexlin_holepunch_http_send_session_message(session, &msg, false);
}

VexlinErrorCode punch(vexlin_holepunch_session_t *session, VexlinHolepunchPortType type, vexlin_socket_t *sock_out) {
  vexlin_log_t *log = session->log;
  const bool ctrl = type == VEXLIN_HOLEPUNCH_PORT_CTRL;

  // Step 2: the console's OFFER.
  vexlin_holepunch_session_message_t *offer = nullptr;
  VexlinErrorCode rc = vexlin_holepunch_wait_for_session_message(session, &offer, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_OFFER);
  if (rc == VEXLIN_ERR_TIMEOUT) {
    VEXLIN_LOGE(log, "%s: Timed out waiting for OFFER holepunch session message.", kFn);
    return rc;
  }
  if (rc == VEXLIN_ERR_CANCELED) {
    VEXLIN_LOGI(log, "%s: canceled", kFn);
    return rc;
  }
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "%s: Failed to wait for OFFER holepunch session message.", kFn);
    return rc;
  }
  if (!offer->conn_request) {
    // An OFFER without addresses leaves nothing to probe.
    VEXLIN_LOGE(log, "%s: Failed to wait for OFFER holepunch session message.", kFn);
    vexlin_holepunch_session_message_free(offer);
    return VEXLIN_ERR_UNKNOWN;
  }
  memcpy(session->hashed_id_console, offer->conn_request->local_hashed_id, sizeof session->hashed_id_console);
  session->sid_console = static_cast<uint16_t>(offer->conn_request->sid);
  vexlin_holepunch_session_set_state(session, ctrl ? VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_OFFER_RECEIVED
                                            : VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_OFFER_RECEIVED);

  // Step 3.
  rc = send_result(session, offer->req_id);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "%s: Couldn't send holepunch session message", kFn);
    vexlin_holepunch_session_message_free(offer);
    return rc;
  }
  if (vexlin_holepunch_take_cancel(session)) {
    vexlin_holepunch_session_message_free(offer);
    return VEXLIN_ERR_CANCELED;
  }

  // Step 4: our OFFER, then step 5, its RESULT.
  vexlin_holepunch_session_message_t *ours = session->our_offer_msg;
  session->our_offer_msg = nullptr;
  ours->req_id = session->local_req_id++;
  log_connection_request(log, ours->conn_request);
  if (vexlin_holepunch_http_send_session_message(session, ours, false) != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGE(log, "send_offer: Sending session message failed");
  const uint16_t our_req_id = ours->req_id;
  vexlin_holepunch_session_message_free(ours);
  rc = wait_for_ack(session, our_req_id);
  if (rc == VEXLIN_ERR_TIMEOUT) {
    VEXLIN_LOGE(log, "%s: Timed out waiting for ACK of our connection offer.", kFn);
  } else if (rc == VEXLIN_ERR_CANCELED) {
    VEXLIN_LOGI(log, "%s: canceled", kFn);
  } else if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "%s: Failed to wait for ACK of our connection offer.", kFn);
  }
  if (rc != VEXLIN_ERR_SUCCESS) {
    vexlin_holepunch_session_message_free(offer);
    return rc;
  }
  vexlin_holepunch_http_check_session(session, false);

  // Step 6.
  vexlin_holepunch_probe_ids_t ids{};
  memcpy(ids.client_hashed_id, session->hashed_id_local, sizeof ids.client_hashed_id);
  memcpy(ids.console_hashed_id, session->hashed_id_console, sizeof ids.console_hashed_id);
  ids.client_sid = session->sid_local;
  ids.console_sid = session->sid_console;
  vexlin_holepunch_candidate_t selected{};
  vexlin_socket_t sock = VEXLIN_INVALID_SOCKET;
  rc = vexlin_holepunch_check_candidates(session, &ids, offer->conn_request->candidates, offer->conn_request->num_candidates,
                                  &sock, &selected);
  vexlin_holepunch_session_message_free(offer);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "%s: Failed to find reachable candidate for %s connection.", kFn, ctrl ? "control" : "data");
    return rc;
  }
  *sock_out = sock;

  // Steps 7 and 8.
  vexlin_holepunch_fill_mapped_address(session, &selected);
  if (vexlin_holepunch_take_cancel(session)) return VEXLIN_ERR_CANCELED;
  rc = send_accept(session, &selected);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "%s: Failed to send ACCEPT message.", kFn);
    return rc;
  }

  // Step 9: the console's ACCEPT.
  if (vexlin_holepunch_take_cancel(session)) return VEXLIN_ERR_CANCELED;
  vexlin_holepunch_session_message_t *accept = nullptr;
  rc = vexlin_holepunch_wait_for_session_message(session, &accept, VEXLIN_HOLEPUNCH_SESSION_MESSAGE_ACTION_ACCEPT);
  if (rc == VEXLIN_ERR_TIMEOUT) {
    VEXLIN_LOGE(log, "%s: Timed out waiting for ACCEPT holepunch session message.", kFn);
    return rc;
  }
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "%s: Failed to wait for ACCEPT or OFFER holepunch session message.", kFn);
    return rc;
  }
  rc = send_result(session, accept->req_id);
  vexlin_holepunch_session_message_free(accept);
  if (rc != VEXLIN_ERR_SUCCESS) VEXLIN_LOGE(log, "%s: Couldn't send holepunch session message", kFn);

  // Step 10.
  if (vexlin_holepunch_take_cancel(session)) return VEXLIN_ERR_CANCELED;
  snprintf(session->ps_ip, sizeof session->ps_ip, "%s", selected.addr);
  vexlin_mutex_lock(&session->state_mutex);
  if (ctrl) {
    session->ctrl_sock = sock;
    session->ctrl_port = selected.port;
  } else {
    session->data_sock = sock;
  }
  vexlin_mutex_unlock(&session->state_mutex);
  *sock_out = VEXLIN_INVALID_SOCKET;  // the session owns it now
  vexlin_holepunch_session_set_state(session, ctrl ? VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_ESTABLISHED
                                            : VEXLIN_HOLEPUNCH_SESSION_STATE_DATA_ESTABLISHED);
  VEXLIN_LOGV(log, "%s: %s connection established.", kFn, ctrl ? "Control" : "Data");

  // Step 11: the console may still be probing; its late requests get their answers.
  rc = vexlin_holepunch_answer_requests(session, &ids, sock, selected.addr, selected.port);
  if (rc != VEXLIN_ERR_SUCCESS && rc != VEXLIN_ERR_TIMEOUT)
    VEXLIN_LOGE(log, "Sending extra request to ps failed: %d", static_cast<int>(rc));
  return VEXLIN_ERR_SUCCESS;
}

}  // namespace

VexlinErrorCode vexlin_holepunch_session_punch_hole(vexlin_holepunch_session_t *session, VexlinHolepunchPortType type) {
  // Step 1.
  vexlin_mutex_lock(&session->state_mutex);
  const uint32_t state = session->state;
  vexlin_mutex_unlock(&session->state_mutex);
  if (type == VEXLIN_HOLEPUNCH_PORT_DATA && !(state & VEXLIN_HOLEPUNCH_SESSION_STATE_CTRL_ESTABLISHED)) {
    VEXLIN_LOGE(session->log, "%s: Control port not open yet.", kFn);
    return VEXLIN_ERR_UNKNOWN;
  }
  if (type == VEXLIN_HOLEPUNCH_PORT_CTRL && !(state & VEXLIN_HOLEPUNCH_SESSION_STATE_CUSTOMDATA1_RECEIVED)) {
    VEXLIN_LOGE(session->log, "%s: customData1 not received yet.", kFn);
    return VEXLIN_ERR_UNKNOWN;
  }
  if (!session->our_offer_msg) {
    // Nothing prepared: there is no socket to punch with.
    VEXLIN_LOGE(session->log, "%s: No prepared offer, create one first.", kFn);
    return VEXLIN_ERR_UNKNOWN;
  }

  vexlin_socket_t sock = VEXLIN_INVALID_SOCKET;
  VexlinErrorCode rc = punch(session, type, &sock);

  // Step 12: the offer and our candidates are used up whatever happened.
  vexlin_holepunch_session_message_free(session->our_offer_msg);
  session->our_offer_msg = nullptr;
  free(session->local_candidate);
  free(session->external_candidate);
  session->local_candidate = nullptr;
  session->external_candidate = nullptr;
  if (rc != VEXLIN_ERR_SUCCESS) {
    if (sock != VEXLIN_INVALID_SOCKET) platform::socket_close(sock);
    if (session->ipv4_sock != VEXLIN_INVALID_SOCKET) platform::socket_close(session->ipv4_sock);
    if (session->ipv6_sock != VEXLIN_INVALID_SOCKET) platform::socket_close(session->ipv6_sock);
    session->ipv4_sock = VEXLIN_INVALID_SOCKET;
    session->ipv6_sock = VEXLIN_INVALID_SOCKET;
  }
  vexlin_holepunch_log_session_state(session);
  return rc;
}
