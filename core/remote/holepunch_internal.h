// Helpers shared by the files of the remote-connection session; not for other callers.
#pragma once
#include <string>

#include "vexlin/holepunch.h"

// Takes the cancel flag if it is set (one cancel ends one blocking call).
bool vexlin_holepunch_take_cancel(vexlin_holepunch_session_t *session);

// The bracketed list of set state bits of the state log line.
std::string vexlin_holepunch_session_state_text(uint32_t state);

void vexlin_holepunch_notification_free(vexlin_holepunch_notification_t *notification);
// Appends under the notification mutex and wakes the waiters.
void vexlin_holepunch_notification_enqueue(vexlin_holepunch_session_t *session, vexlin_holepunch_notification_t *notification);
void vexlin_holepunch_notification_clear_all(vexlin_holepunch_session_t *session);

// The notification kind of a push document by its "dataType" (0 when missing or unknown).
VexlinHolepunchNotificationType vexlin_holepunch_parse_notification_type(vexlin_log_t *log, struct json_object *json);

// The text with the values of members that carry key material ("data1", "data2", "skey",
// "customData1") replaced by "***", for log lines. Handles plain and backslash-quoted members.
std::string vexlin_holepunch_redact_secrets(const std::string &text);

// The session's web requests (holepunch_session_web.cpp). The push server's host for the
// WebSocket; the session's creation and the start with our data; the Gen4 wake-up command.
VexlinErrorCode vexlin_holepunch_http_get_websocket_fqdn(vexlin_holepunch_session_t *session);
VexlinErrorCode vexlin_holepunch_http_create_session(vexlin_holepunch_session_t *session);
VexlinErrorCode vexlin_holepunch_http_start_session(vexlin_holepunch_session_t *session);
VexlinErrorCode vexlin_holepunch_http_gen4_session_wakeup(vexlin_holepunch_session_t *session);
// Leaves the session on the session manager (the DELETE of our membership); failures are logged.
void vexlin_holepunch_http_leave_session(vexlin_holepunch_session_t *session);
// A fresh push context id (a version 4 UUID's shape).
std::string vexlin_holepunch_make_push_context_id();
// A JSON document as indented text for the log.
const char *vexlin_holepunch_json_pretty(struct json_object *obj);

// Fetches the session's record (with the view when asked) and logs it; diagnostics only, the
// outcome never changes a result.
void vexlin_holepunch_http_check_session(vexlin_holepunch_session_t *session, bool view);

// The push WebSocket thread (argument: the session).
void *vexlin_holepunch_websocket_thread(void *user);

// 2 * n lowercase hexadecimal digits of the bytes.
std::string vexlin_holepunch_bytes_hex(const uint8_t *p, size_t n);
// 64 lowercase hexadecimal digits of a duid.
std::string vexlin_holepunch_duid_hex(const uint8_t duid[VEXLIN_HOLEPUNCH_DUID_SIZE]);
// Exactly 2 * size hexadecimal digits into bytes; false on any other character.
bool vexlin_holepunch_hex_to_bytes(const char *text, uint8_t *out, size_t size);
