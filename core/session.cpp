// The core session: connect info, presets, quit reasons, events, and the session thread
// ("Vexlin Session") that requests the session, starts the control channel, forwards a login
// PIN, runs the connection test, creates the stream keys, runs the stream connection and
// raises exactly one quit event at its end. Public functions run on the caller's thread.
#include "session_internal.h"

#include <atomic>

#include <cstdlib>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include "protocol_constants.h"
#include "senkusha.h"
#include "sessionrequest.h"
#include "videoreceiver.h"

namespace {

constexpr uint64_t kCtrlSettleMs = 10;
constexpr uint64_t kCtrlStartupWaitMs = 10000;
constexpr uint32_t kFallbackMtu = 1454;
constexpr uint64_t kFallbackRttUs = 1000;
constexpr size_t kDidPrefixSize = 10;
constexpr size_t kDidRandomSize = 16;
static_assert(vexlin_constants::kDidPrefix.size() == kDidPrefixSize);
static_assert(kDidPrefixSize + kDidRandomSize + 6 == VEXLIN_SESSION_DID_SIZE);

// ---- the session thread's stages ------------------------------------------------------------
//
// Run in order on the session thread, each with state_mutex held (a stage may release it while
// it waits on other threads). A stage returns Next to go on; End ends the session with what the
// stages before it set up undone in reverse (the control channel stopped and joined, the stream
// keys released); CtrlFailed as End, with the control channel's failure as the quit reason
// when none is set yet.

enum class Step { Next, End, CtrlFailed };

// What the stages share on the session thread.
struct SessionRun {
  vexlin_session_t *session;
  bool ecdh_created = false;
};

using Stage = Step (*)(SessionRun *run);

void free_login_pin(vexlin_session_t *session) {
  if (session->login_pin) {
    OPENSSL_cleanse(session->login_pin, session->login_pin_size);
    free(session->login_pin);
  }
  session->login_pin = nullptr;
  session->login_pin_size = 0;
}

bool pred_stop_or_ctrl_failed(void *user) {
  auto *s = static_cast<vexlin_session_t *>(user);
  return s->should_stop || s->ctrl_failed;
}

bool pred_ctrl_startup(void *user) {
  auto *s = static_cast<vexlin_session_t *>(user);
  return s->should_stop || s->ctrl_failed || s->ctrl_session_id_received || s->ctrl_login_pin_requested;
}

bool pred_pin_entered(void *user) {
  auto *s = static_cast<vexlin_session_t *>(user);
  return s->should_stop || s->ctrl_failed || s->login_pin_entered;
}

bool wanted_target_known(VexlinTarget t) {
  return t != VEXLIN_TARGET_GEN4_UNKNOWN && t != VEXLIN_TARGET_GEN5_UNKNOWN;
}

// End with the quit reason "stopped" when a stop was asked for.
bool stopped(vexlin_session_t *session) {
  if (!session->should_stop) return false;
  session->quit_reason = VEXLIN_QUIT_REASON_STOPPED;
  return true;
}

// A stop before the thread ran; a registration through the console account needs the
// remote-connection path, which init refuses: nothing to do then.
Step check_start(SessionRun *run) {
  vexlin_session_t *session = run->session;
  if (stopped(session)) return Step::End;
  if (session->auto_regist) {
    VEXLIN_LOGI(session->log, "Console auto registered successfully");
    session->quit_reason = VEXLIN_QUIT_REASON_STOPPED;
    return Step::End;
  }
  return Step::Next;
}

// Up to three session requests, following the version the console names.
Step request_session(SessionRun *run) {
  vexlin_session_t *session = run->session;
  VEXLIN_LOGI(session->log, "Starting session request for %s", session->gen5 ? "Gen5" : "Gen4");
  VexlinTarget wanted = VEXLIN_TARGET_GEN4_UNKNOWN;
  VexlinErrorCode rc = vexlin_session_request(session, &wanted);
  if (rc == VEXLIN_ERR_SUCCESS) return Step::Next;
  if (rc != VEXLIN_ERR_VERSION_MISMATCH || !wanted_target_known(wanted)) return Step::End;

  VEXLIN_LOGI(session->log, "Attempting to re-request session with Server's RP-Version");
  session->target = wanted;
  rc = vexlin_session_request(session, &wanted);
  if (rc == VEXLIN_ERR_SUCCESS) return Step::Next;
  if (rc != VEXLIN_ERR_VERSION_MISMATCH || !wanted_target_known(wanted)) return Step::End;

  VEXLIN_LOGI(session->log, "Attempting to re-request session even harder with Server's RP-Version!!!");
  session->target = wanted;
  return vexlin_session_request(session, nullptr) == VEXLIN_ERR_SUCCESS ? Step::Next : Step::End;
}

// The control cipher, a short settle, then the control channel's thread.
Step start_ctrl(SessionRun *run) {
  vexlin_session_t *session = run->session;
  VEXLIN_LOGI(session->log, "Session request successful");
  vexlin_rpcrypt_init_auth(&session->rpcrypt, session->target, session->nonce, session->morning);
  vexlin_cond_timedwait_pred(&session->state_cond, &session->state_mutex, kCtrlSettleMs, pred_stop_or_ctrl_failed,
                             session);
  VEXLIN_LOGI(session->log, "Starting ctrl");
  return vexlin_ctrl_start(&session->ctrl) == VEXLIN_ERR_SUCCESS ? Step::Next : Step::End;
}

// Waits for the control channel's start-up: a session id, a PIN request, a failure or a stop.
Step await_ctrl_startup(SessionRun *run) {
  vexlin_session_t *session = run->session;
  vexlin_cond_timedwait_pred(&session->state_cond, &session->state_mutex, kCtrlStartupWaitMs, pred_ctrl_startup,
                             session);
  if (stopped(session)) return Step::End;
  if (session->ctrl_failed) {
    VEXLIN_LOGE(session->log, "Ctrl has failed while waiting for ctrl startup");
    return Step::CtrlFailed;
  }
  return Step::Next;
}

// Hands the entered PIN to the control channel. The control thread takes state_mutex while it
// holds its own, so the PIN goes over without it and the two never wait for each other.
void hand_pin_to_ctrl(vexlin_session_t *session) {
  VEXLIN_LOGI(session->log, "Session received entered Login PIN, forwarding to Ctrl");
  uint8_t *pin = session->login_pin;
  size_t pin_size = session->login_pin_size;
  session->login_pin = nullptr;
  session->login_pin_size = 0;
  session->login_pin_entered = false;
  vexlin_mutex_unlock(&session->state_mutex);
  vexlin_ctrl_set_login_pin(&session->ctrl, pin, pin_size);
  OPENSSL_cleanse(pin, pin_size);
  free(pin);
  vexlin_mutex_lock(&session->state_mutex);
}

// Asks the user for the login PIN as often as the console asks for it, and waits for each.
Step forward_login_pins(SessionRun *run) {
  vexlin_session_t *session = run->session;
  if (!session->ctrl_login_pin_requested) return Step::Next;
  session->ctrl_login_pin_requested = false;
  VEXLIN_LOGI(session->log, "Ctrl requested Login PIN");
  bool pin_incorrect = false;
  for (;;) {
    vexlin_event_t event{};
    event.type = VEXLIN_EVENT_LOGIN_PIN_REQUEST;
    event.login_pin_request.pin_incorrect = pin_incorrect;
    pin_incorrect = true;
    vexlin_session_send_event(session, &event);

    vexlin_cond_wait_pred(&session->state_cond, &session->state_mutex, pred_pin_entered, session);
    if (stopped(session)) return Step::End;
    if (session->ctrl_failed) {
      VEXLIN_LOGE(session->log, "Ctrl has failed while waiting for PIN entry");
      return Step::CtrlFailed;
    }
    hand_pin_to_ctrl(session);

    vexlin_cond_timedwait_pred(&session->state_cond, &session->state_mutex, kCtrlStartupWaitMs, pred_ctrl_startup,
                               session);
    if (stopped(session)) return Step::End;
    if (!session->ctrl_login_pin_requested) return Step::Next;
    session->ctrl_login_pin_requested = false;
    VEXLIN_LOGI(session->log, "Login PIN was incorrect, requested again by Ctrl");
  }
}

// The session id from the control channel, or a fallback of our own.
Step ensure_session_id(SessionRun *run) {
  vexlin_session_t *session = run->session;
  if (session->ctrl_session_id_received) return Step::Next;
  VEXLIN_LOGE(session->log, "Ctrl did not receive session id");
  vexlin_mutex_unlock(&session->state_mutex);
  VexlinErrorCode rc = vexlin_ctrl_set_fallback_session_id(&session->ctrl);
  vexlin_mutex_lock(&session->state_mutex);
  if (rc != VEXLIN_ERR_SUCCESS) return Step::CtrlFailed;
  vexlin_ctrl_send_feature_messages(&session->ctrl);
  return session->ctrl_session_id_received ? Step::Next : Step::CtrlFailed;
}

// The connection test on UDP 9297 (under state_mutex): its path values, or fallback values
// when it fails.
Step run_connection_test(SessionRun *run) {
  vexlin_session_t *session = run->session;
  VEXLIN_LOGI(session->log, "Starting Senkusha");
  vexlin_senkusha_t senkusha;
  VexlinErrorCode rc = vexlin_senkusha_init(&senkusha, session);
  if (rc != VEXLIN_ERR_SUCCESS) return Step::End;
  uint32_t mtu_in = 0, mtu_out = 0;
  uint64_t rtt_us = 0;
  rc = vexlin_senkusha_run(&senkusha, &mtu_in, &mtu_out, &rtt_us, nullptr);
  vexlin_senkusha_fini(&senkusha);
  if (stopped(session)) return Step::End;
  if (session->ctrl_failed) {
    VEXLIN_LOGE(session->log, "Ctrl has failed since session started, exiting");
    return Step::End;
  }
  if (rc == VEXLIN_ERR_CANCELED) return Step::End;
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(session->log, "Senkusha failed, but we still try to connect with fallback values");
    session->dont_fragment = false;
    session->mtu_in = kFallbackMtu;
    session->mtu_out = kFallbackMtu;
    session->rtt_us = kFallbackRttUs;
  } else {
    VEXLIN_LOGI(session->log, "Senkusha completed successfully");
    session->mtu_in = mtu_in;
    session->mtu_out = mtu_out;
    session->rtt_us = rtt_us;
  }
  return Step::Next;
}

// The stream's handshake key and key exchange.
Step create_stream_keys(SessionRun *run) {
  vexlin_session_t *session = run->session;
  if (vexlin_random_bytes_crypt(session->handshake_key, sizeof session->handshake_key) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(session->log, "Session failed to generate handshake key");
    return Step::End;
  }
  if (vexlin_ecdh_init(&session->ecdh) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(session->log, "Session failed to initialize ECDH");
    return Step::End;
  }
  run->ecdh_created = true;
  return Step::Next;
}

// The stream on UDP 9296 until it ends (without state_mutex), and the quit reason it ends with.
Step run_stream(SessionRun *run) {
  vexlin_session_t *session = run->session;
  vexlin_mutex_unlock(&session->state_mutex);
  VexlinErrorCode rc = vexlin_stream_connection_run(&session->stream_connection, nullptr);
  vexlin_mutex_lock(&session->state_mutex);
  if (rc == VEXLIN_ERR_SUCCESS || rc == VEXLIN_ERR_CANCELED) {
    VEXLIN_LOGI(session->log, "StreamConnection completed successfully");
    session->quit_reason = VEXLIN_QUIT_REASON_STOPPED;
  } else if (rc == VEXLIN_ERR_DISCONNECTED) {
    VEXLIN_LOGI(session->log, "Remote disconnected from StreamConnection");
    const char *reason = session->stream_connection.remote_disconnect_reason;
    free(session->quit_reason_str);
    session->quit_reason_str = reason ? strdup(reason) : nullptr;
    session->quit_reason = reason && strcmp(reason, "Server shutting down") == 0
                               ? VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN
                               : VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED;
  } else {
    VEXLIN_LOGE(session->log, "StreamConnection run failed");
    session->quit_reason = VEXLIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN;
    const char *failure = session->stream_connection.failure_reason;
    if (failure) {
      free(session->quit_reason_str);
      session->quit_reason_str = strdup(failure);
    }
  }
  return Step::End;
}

// Up to the control channel's start; nothing to undo when one of them ends the session.
constexpr Stage kBeforeCtrl[] = {check_start, request_session, start_ctrl};
// With the control channel running: its stop and join undo them.
constexpr Stage kWithCtrl[] = {await_ctrl_startup, forward_login_pins, ensure_session_id, run_connection_test,
                               create_stream_keys, run_stream};

template <size_t N>
Step run_stages(SessionRun *run, const Stage (&stages)[N]) {
  for (Stage stage : stages) {
    const Step step = stage(run);
    if (step != Step::Next) return step;
  }
  return Step::Next;
}

// The one quit event, with the reason the stages left.
void send_quit_event(vexlin_session_t *session) {
  VEXLIN_LOGI(session->log, "Session has quit");
  vexlin_event_t event{};
  event.type = VEXLIN_EVENT_QUIT;
  vexlin_mutex_lock(&session->state_mutex);
  event.quit.reason = session->quit_reason;
  event.quit.reason_str = session->quit_reason_str;
  vexlin_mutex_unlock(&session->state_mutex);
  vexlin_session_send_event(session, &event);
}

void *session_thread_func(void *arg) {
  SessionRun run{static_cast<vexlin_session_t *>(arg)};
  vexlin_session_t *session = run.session;
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_SESSION);
  vexlin_mutex_lock(&session->state_mutex);
  const bool ctrl_started = run_stages(&run, kBeforeCtrl) == Step::Next;
  if (ctrl_started && run_stages(&run, kWithCtrl) == Step::CtrlFailed) {
    VEXLIN_LOGE(session->log, "Ctrl has failed, shutting down");
    if (session->quit_reason == VEXLIN_QUIT_REASON_NONE) session->quit_reason = VEXLIN_QUIT_REASON_CTRL_UNKNOWN;
  }
  vexlin_mutex_unlock(&session->state_mutex);

  if (run.ecdh_created) vexlin_ecdh_fini(&session->ecdh);
  if (ctrl_started) {
    vexlin_ctrl_stop(&session->ctrl);
    vexlin_ctrl_join(&session->ctrl);
    VEXLIN_LOGI(session->log, "Ctrl stopped");
  }
  send_quit_event(session);
  return nullptr;
}

}  // namespace

const char *vexlin_quit_reason_string(VexlinQuitReason reason) {
  switch (reason) {
    case VEXLIN_QUIT_REASON_STOPPED: return "Stopped";
    case VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN: return "Unknown Session Request Error";
    case VEXLIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED: return "Connection Refused in Session Request";
    case VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE: return "Remote Stream on Console is already in use";
    case VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH: return "Remote Stream on Console has crashed";
    case VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH: return "RP-Version mismatch";
    case VEXLIN_QUIT_REASON_CTRL_UNKNOWN: return "Unknown Ctrl Error";
    case VEXLIN_QUIT_REASON_CTRL_CONNECT_FAILED: return "Ctrl failed to connect";
    case VEXLIN_QUIT_REASON_CTRL_CONNECTION_REFUSED: return "Connection Refused in Ctrl";
    case VEXLIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN: return "Unknown Error in Stream Connection";
    case VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED:
      return "Remote has disconnected from Stream Connection";
    case VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN:
      return "Remote has disconnected from Stream Connection the because Server shut down";
    case VEXLIN_QUIT_REASON_CONSOLENET_REGIST_FAILED: return "The Console Registration using ConsoleNet has failed";
    default: return "Unknown";
  }
}

void vexlin_connect_video_profile_preset(vexlin_connect_video_profile_t *profile,
                                         VexlinVideoResolutionPreset resolution, VexlinVideoFPSPreset fps) {
  switch (resolution) {
    case VEXLIN_VIDEO_RESOLUTION_PRESET_360p: *profile = {640, 360, 0, 2000, VEXLIN_CODEC_H264}; break;
    case VEXLIN_VIDEO_RESOLUTION_PRESET_540p: *profile = {960, 540, 0, 6000, VEXLIN_CODEC_H264}; break;
    case VEXLIN_VIDEO_RESOLUTION_PRESET_720p: *profile = {1280, 720, 0, 10000, VEXLIN_CODEC_H264}; break;
    case VEXLIN_VIDEO_RESOLUTION_PRESET_1080p: *profile = {1920, 1080, 0, 15000, VEXLIN_CODEC_H264}; break;
    default: *profile = {0, 0, 0, 0, VEXLIN_CODEC_H264}; break;
  }
  profile->max_fps = fps == VEXLIN_VIDEO_FPS_PRESET_30 || fps == VEXLIN_VIDEO_FPS_PRESET_60 ? fps : 0;
}

VexlinErrorCode vexlin_session_init(vexlin_session_t *session, const vexlin_connect_info_t *info,
                                    vexlin_log_t *log) {
  if (info->tunnel_handle == 0 || info->holepunch_session || info->auto_regist) return VEXLIN_ERR_INVALID_DATA;

  *session = vexlin_session_t{};
  session->gen5 = info->gen5;
  session->target = info->gen5 ? VEXLIN_TARGET_GEN5_1 : VEXLIN_TARGET_GEN4_10;
  session->log = log;
  session->auto_regist = info->auto_regist;
  session->holepunch_session = info->holepunch_session;
  session->gateway_frames = info->gateway_frames;
  session->tunnel_handle = info->tunnel_handle;
  session->dont_fragment = true;

  VexlinErrorCode rc = vexlin_cond_init(&session->state_cond);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  rc = vexlin_mutex_init(&session->state_mutex, false);
  if (rc != VEXLIN_ERR_SUCCESS) goto error_cond;
  rc = vexlin_stop_pipe_init(&session->stop_pipe);
  if (rc != VEXLIN_ERR_SUCCESS) goto error_mutex;
  rc = vexlin_mutex_init(&session->controller_mutex, false);
  if (rc != VEXLIN_ERR_SUCCESS) goto error_stop_pipe;

  // The flags and the PIN start cleared (the session was zeroed above).

  rc = vexlin_ctrl_init(&session->ctrl, session);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "Ctrl init failed");
    goto error_controller_mutex;
  }
  rc = vexlin_stream_connection_init(&session->stream_connection, session, info->packet_loss_max);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(log, "StreamConnection init failed");
    goto error_ctrl;
  }

  {
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = info->host && strchr(info->host, ':') ? AF_INET6 : AF_INET;
    if (!info->host || getaddrinfo(info->host, nullptr, &hints, &session->addrinfos) != 0) {
      session->addrinfos = nullptr;
      rc = VEXLIN_ERR_PARSE_ADDR;
      goto error_stream_connection;
    }
  }
  memcpy(session->regist_key, info->regist_key, sizeof session->regist_key);
  memcpy(session->morning, info->morning, sizeof session->morning);

  vexlin_controller_state_set_idle(&session->controller_state);

  memcpy(session->did, vexlin_constants::kDidPrefix.data(), kDidPrefixSize);
  vexlin_random_bytes_crypt(session->did + kDidPrefixSize, kDidRandomSize);  // a failure is not reported

  if (info->audio_video_disabled & VEXLIN_VIDEO_DISABLED)
    session->video_profile = {640, 360, 0, 2000, VEXLIN_CODEC_H264};
  else
    session->video_profile = info->video_profile;
  session->audio_video_disabled = info->audio_video_disabled;
  session->adaptive_stream = info->adaptive_stream;
  session->enable_keyboard = info->enable_keyboard;
  session->enable_hapticpad = info->enable_hapticpad;
  session->idr_on_fec_failure = info->idr_on_fec_failure;
  memcpy(session->consolenet_account_id, info->consolenet_account_id, sizeof session->consolenet_account_id);
  return VEXLIN_ERR_SUCCESS;

error_stream_connection:
  vexlin_stream_connection_fini(&session->stream_connection);
error_ctrl:
  vexlin_ctrl_fini(&session->ctrl);
error_controller_mutex:
  vexlin_mutex_fini(&session->controller_mutex);
error_stop_pipe:
  vexlin_stop_pipe_fini(&session->stop_pipe);
error_mutex:
  vexlin_mutex_fini(&session->state_mutex);
error_cond:
  vexlin_cond_fini(&session->state_cond);
  return rc;
}

void vexlin_session_fini(vexlin_session_t *session) {
  if (!session) return;
  vexlin_mutex_lock(&session->state_mutex);
  free_login_pin(session);
  free(session->quit_reason_str);
  session->quit_reason_str = nullptr;
  vexlin_mutex_unlock(&session->state_mutex);

  vexlin_stream_connection_fini(&session->stream_connection);
  vexlin_ctrl_fini(&session->ctrl);
  vexlin_mutex_fini(&session->controller_mutex);
  vexlin_stop_pipe_fini(&session->stop_pipe);
  vexlin_cond_fini(&session->state_cond);
  vexlin_mutex_fini(&session->state_mutex);
  if (session->addrinfos) freeaddrinfo(session->addrinfos);
  session->addrinfos = nullptr;
  session->selected_addrinfo = nullptr;

  // Key material does not outlive the session.
  OPENSSL_cleanse(session->regist_key, sizeof session->regist_key);
  OPENSSL_cleanse(session->morning, sizeof session->morning);
  OPENSSL_cleanse(session->nonce, sizeof session->nonce);
  OPENSSL_cleanse(&session->rpcrypt, sizeof session->rpcrypt);
  OPENSSL_cleanse(session->handshake_key, sizeof session->handshake_key);
}

vexlin_session_t *vexlin_session_new(const vexlin_connect_info_t *connect_info, vexlin_log_t *log,
                                     VexlinErrorCode *err) {
  auto *session = new (std::nothrow) vexlin_session_t{};
  VexlinErrorCode rc = session ? vexlin_session_init(session, connect_info, log) : VEXLIN_ERR_MEMORY;
  if (err) *err = rc;
  if (rc == VEXLIN_ERR_SUCCESS) return session;
  delete session;
  return nullptr;
}

void vexlin_session_free(vexlin_session_t *session) {
  if (!session) return;
  vexlin_session_fini(session);
  delete session;
}

VexlinErrorCode vexlin_session_start(vexlin_session_t *session) {
  VexlinErrorCode rc = vexlin_thread_create(&session->session_thread, session_thread_func, session);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  vexlin_thread_set_name(&session->session_thread, "Vexlin Session");
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_session_stop(vexlin_session_t *session) {
  vexlin_mutex_lock(&session->state_mutex);
  session->should_stop = true;
  vexlin_stop_pipe_stop(&session->stop_pipe);
  vexlin_cond_broadcast(&session->state_cond);
  vexlin_stream_connection_stop(&session->stream_connection);
  vexlin_mutex_unlock(&session->state_mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_session_join(vexlin_session_t *session) {
  return vexlin_thread_join(&session->session_thread, nullptr);
}

VexlinErrorCode vexlin_session_set_login_pin(vexlin_session_t *session, const uint8_t *pin, size_t pin_size) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(pin_size ? pin_size : 1));
  if (!copy) return VEXLIN_ERR_MEMORY;
  if (pin_size) memcpy(copy, pin, pin_size);
  vexlin_mutex_lock(&session->state_mutex);
  free_login_pin(session);  // an entered PIN that was not yet consumed
  session->login_pin = copy;
  session->login_pin_size = pin_size;
  session->login_pin_entered = true;
  vexlin_cond_broadcast(&session->state_cond);
  vexlin_mutex_unlock(&session->state_mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_session_set_controller_state(vexlin_session_t *session,
                                                    const vexlin_controller_state_t *state) {
  VexlinErrorCode rc = vexlin_mutex_lock(&session->controller_mutex);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  session->controller_state = *state;
  vexlin_stream_connection_controller_state_locked(&session->stream_connection, state);
  vexlin_mutex_unlock(&session->controller_mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_session_request_idr(vexlin_session_t *session) {
  return vexlin_stream_connection_send_idr_request(&session->stream_connection);
}

VexlinErrorCode vexlin_session_send_gateway_frame(vexlin_session_t *session, const uint8_t *data, size_t size,
                                                  uint16_t width, uint16_t height) {
  if (!session || !session->gateway_frames) return VEXLIN_ERR_INVALID_DATA;
  return vexlin_takion_send_gateway_frame(&session->stream_connection.takion, data, size, width, height);
}

VexlinErrorCode vexlin_session_toggle_microphone(vexlin_session_t *session, bool muted) {
  return vexlin_ctrl_toggle_microphone(&session->ctrl, muted);
}

VexlinErrorCode vexlin_session_connect_microphone(vexlin_session_t *session) {
  return vexlin_ctrl_connect_microphone(&session->ctrl);
}

VexlinErrorCode vexlin_session_go_home(vexlin_session_t *session) { return vexlin_ctrl_goto_home(&session->ctrl); }

VexlinErrorCode vexlin_session_goto_bed(vexlin_session_t *session) { return vexlin_ctrl_goto_bed(&session->ctrl); }

VexlinErrorCode vexlin_session_keyboard_set_text(vexlin_session_t *session, const char *text) {
  return vexlin_ctrl_keyboard_set_text(&session->ctrl, text);
}

VexlinErrorCode vexlin_session_keyboard_accept(vexlin_session_t *session) {
  return vexlin_ctrl_keyboard_accept(&session->ctrl);
}

VexlinErrorCode vexlin_session_keyboard_reject(vexlin_session_t *session) {
  return vexlin_ctrl_keyboard_reject(&session->ctrl);
}

void vexlin_session_send_event(vexlin_session_t *session, vexlin_event_t *event) {
  if (session->event_cb) session->event_cb(event, session->event_cb_user);
}

void vexlin_session_set_stream_connection_switch_received(vexlin_session_t *session) {
  vexlin_mutex_lock(&session->state_mutex);
  session->stream_connection_switch_received = true;
  vexlin_cond_broadcast(&session->state_cond);
  vexlin_mutex_unlock(&session->state_mutex);
}

// ---- Installed by the owner ----

void vexlin_session_set_event_cb(vexlin_session_t *session, vexlin_event_cb_t cb, void *user) {
  session->event_cb = cb;
  session->event_cb_user = user;
}

void vexlin_session_set_video_sample_cb(vexlin_session_t *session, vexlin_video_sample_callback_t cb, void *user) {
  session->video_sample_cb = cb;
  session->video_sample_cb_user = user;
}

void vexlin_session_set_audio_sink(vexlin_session_t *session, const vexlin_audio_sink_t *sink) {
  session->audio_sink = *sink;
}

void vexlin_session_set_haptics_sink(vexlin_session_t *session, const vexlin_audio_sink_t *sink) {
  session->haptics_sink = *sink;
}

void vexlin_session_set_display_sink(vexlin_session_t *session, const vexlin_display_sink_t *sink) {
  session->display_sink = *sink;
}

// ---- Read by the owner ----

vexlin_connect_video_profile_t vexlin_session_video_profile(const vexlin_session_t *session) {
  return session->video_profile;
}

uint64_t vexlin_session_rtt_us(const vexlin_session_t *session) { return session->rtt_us; }

vexlin_controller_state_t vexlin_session_controller_state(vexlin_session_t *session) {
  vexlin_mutex_guard_t guard(&session->controller_mutex);
  return session->controller_state;
}

double vexlin_session_measured_bitrate_mbps(const vexlin_session_t *session) {
  return session->stream_connection.measured_bitrate_mbps;
}

void vexlin_session_get_quality(vexlin_session_t *session, vexlin_stream_quality_snapshot_t *out) {
  vexlin_stream_connection_get_quality(&session->stream_connection, out);
}

vexlin_packet_stats_t *vexlin_session_packet_stats(vexlin_session_t *session) {
  return &session->stream_connection.packet_stats;
}

struct vexlin_takion_t *vexlin_session_takion(vexlin_session_t *session) { return &session->stream_connection.takion; }

VexlinErrorCode vexlin_session_send_raw(vexlin_session_t *session, const uint8_t *data, size_t size) {
  return vexlin_takion_send_raw(&session->stream_connection.takion, data, size);
}

// The stream thread frees the receiver under the stream connection's state lock when the stream ends.
bool vexlin_session_frames_lost_total(vexlin_session_t *session, int *total) {
  vexlin_stream_connection_t *sc = &session->stream_connection;
  if (vexlin_mutex_trylock(&sc->state_mutex) != VEXLIN_ERR_SUCCESS) return false;
  const bool has_receiver = sc->video_receiver != nullptr;
  if (has_receiver) *total = vexlin_video_receiver_get_frames_lost_total(sc->video_receiver);
  vexlin_mutex_unlock(&sc->state_mutex);
  return has_receiver;
}

void vexlin_session_set_waiting_for_idr(vexlin_session_t *session) {
  vexlin_stream_connection_t *sc = &session->stream_connection;
  if (vexlin_mutex_trylock(&sc->state_mutex) != VEXLIN_ERR_SUCCESS) {
    std::atomic_ref<bool>(sc->idr_wait_pending).store(true, std::memory_order_release);
    return;
  }
  if (sc->video_receiver) vexlin_video_receiver_set_waiting_for_idr(sc->video_receiver, true);
  vexlin_mutex_unlock(&sc->state_mutex);
}
