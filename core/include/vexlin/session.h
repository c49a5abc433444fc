// One core session: one stream with one console. The owner fills a connect info, creates the
// session, installs its callbacks, starts it, and later joins and frees it. The
// session thread ("Vexlin Session") requests the session over TCP 9295, starts the control
// channel, forwards a login PIN, runs the connection test, creates the stream keys, runs the
// stream connection and finally raises exactly one quit event.
//
// The session is opaque: its owner reaches it only through the functions below.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/audio.h"
#include "vexlin/common.h"
#include "vexlin/controller.h"
#include "vexlin/log.h"
#include "vexlin/packetstats.h"
#include "vexlin/regist.h"
#include "vexlin/rpversion.h"
#include "vexlin/streamquality.h"
#include "vantro_console_ports.h"

#define VEXLIN_SESSION_PORT VANTRO_CONSOLE_SESSION_PORT
#define VEXLIN_SESSION_AUTH_SIZE 16  // regist_key, morning, nonce, handshake key
#define VEXLIN_SESSION_DID_SIZE 32
#define VEXLIN_SESSION_ID_SIZE 80
#define VEXLIN_SESSION_HOSTNAME_SIZE 256
#define VEXLIN_CONSOLENET_ACCOUNT_ID_SIZE 8

// ---- Video profiles and presets ----

typedef struct vexlin_connect_video_profile_t {
  uint32_t width;
  uint32_t height;
  uint32_t max_fps;
  uint32_t bitrate;  // kbit/s
  VexlinCodec codec;
} vexlin_connect_video_profile_t;

typedef enum {
  VEXLIN_VIDEO_RESOLUTION_PRESET_360p = 1,
  VEXLIN_VIDEO_RESOLUTION_PRESET_540p = 2,
  VEXLIN_VIDEO_RESOLUTION_PRESET_720p = 3,
  VEXLIN_VIDEO_RESOLUTION_PRESET_1080p = 4,
} VexlinVideoResolutionPreset;

typedef enum {
  VEXLIN_VIDEO_FPS_PRESET_30 = 30,
  VEXLIN_VIDEO_FPS_PRESET_60 = 60,
} VexlinVideoFPSPreset;

// Unknown resolutions give 0x0 at 0 kbit/s, unknown rates 0 fps; the codec is always H.264.
void vexlin_connect_video_profile_preset(vexlin_connect_video_profile_t *profile,
                                         VexlinVideoResolutionPreset resolution, VexlinVideoFPSPreset fps);

// Bits of `audio_video_disabled`.
#define VEXLIN_AUDIO_DISABLED 1u
#define VEXLIN_VIDEO_DISABLED 2u

// ---- Connect info ----

struct vexlin_holepunch_session_t;  // the remote-connection path; never used by this client

typedef struct vexlin_connect_info_t {
  bool gen5;
  const char *host;  // numeric IPv4 or IPv6 address; a text with ':' is IPv6
  char regist_key[VEXLIN_SESSION_AUTH_SIZE];  // text bytes, NUL-padded
  uint8_t morning[VEXLIN_SESSION_AUTH_SIZE];
  vexlin_connect_video_profile_t video_profile;
  bool adaptive_stream;
  bool enable_keyboard;
  bool enable_hapticpad;
  uint32_t audio_video_disabled;
  bool auto_regist;                                 // must be false
  struct vexlin_holepunch_session_t *holepunch_session;  // must be null
  uint8_t consolenet_account_id[VEXLIN_CONSOLENET_ACCOUNT_ID_SIZE];
  double packet_loss_max;
  bool idr_on_fec_failure;
  bool gateway_frames;
  uint64_t tunnel_handle;  // never 0
} vexlin_connect_info_t;

// ---- Quit reasons ----

typedef enum : int32_t {
  VEXLIN_QUIT_REASON_NONE = 0,
  VEXLIN_QUIT_REASON_STOPPED = 1,
  VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN = 2,
  VEXLIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED = 3,
  VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE = 4,
  VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH = 5,
  VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH = 6,
  VEXLIN_QUIT_REASON_CTRL_UNKNOWN = 7,
  VEXLIN_QUIT_REASON_CTRL_CONNECT_FAILED = 8,
  VEXLIN_QUIT_REASON_CTRL_CONNECTION_REFUSED = 9,
  VEXLIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN = 10,
  VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_DISCONNECTED = 11,
  VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN = 12,
  VEXLIN_QUIT_REASON_CONSOLENET_REGIST_FAILED = 13,
} VexlinQuitReason;

const char *vexlin_quit_reason_string(VexlinQuitReason reason);

// ---- Events ----

typedef enum : int32_t {
  VEXLIN_EVENT_CONNECTED = 0,
  VEXLIN_EVENT_LOGIN_PIN_REQUEST = 1,
  VEXLIN_EVENT_HOLEPUNCH = 2,
  VEXLIN_EVENT_REGIST = 3,
  VEXLIN_EVENT_NICKNAME_RECEIVED = 4,
  VEXLIN_EVENT_KEYBOARD_OPEN = 5,
  VEXLIN_EVENT_KEYBOARD_TEXT_CHANGE = 6,
  VEXLIN_EVENT_KEYBOARD_REMOTE_CLOSE = 7,
  VEXLIN_EVENT_RUMBLE = 8,
  VEXLIN_EVENT_QUIT = 9,
  VEXLIN_EVENT_TRIGGER_EFFECTS = 10,
  VEXLIN_EVENT_MOTION_RESET = 11,
  VEXLIN_EVENT_LED_COLOR = 12,
  VEXLIN_EVENT_PLAYER_INDEX = 13,
  VEXLIN_EVENT_HAPTIC_INTENSITY = 14,
  VEXLIN_EVENT_TRIGGER_INTENSITY = 15,
  VEXLIN_EVENT_FEC_FAILURE = 16,
  VEXLIN_EVENT_VIDEO_PROFILE = 17,
} VexlinEventType;

typedef enum : int32_t {
  VEXLIN_INTENSITY_OFF = 0,
  VEXLIN_INTENSITY_STRONG = 1,
  VEXLIN_INTENSITY_MEDIUM = 2,
  VEXLIN_INTENSITY_WEAK = 3,
} VexlinIntensity;

#define VEXLIN_NICKNAME_SIZE 32
#define VEXLIN_TRIGGER_EFFECT_SIZE 10

// The event and everything it points to are valid only during the callback; the receiver
// copies what it keeps.
typedef struct vexlin_event_t {
  VexlinEventType type;
  union {
    struct {
      bool pin_incorrect;
    } login_pin_request;
    struct {
      bool finished;
    } data_holepunch;
    vexlin_registered_host_t *registered_host;  // kind 3: the new registration
    char server_nickname[VEXLIN_NICKNAME_SIZE];
    struct {
      char *text;  // heap text or null
    } keyboard;
    struct {
      uint8_t unknown;  // the packet's first byte
      uint8_t left;
      uint8_t right;
    } rumble;
    struct {
      VexlinQuitReason reason;
      const char *reason_str;
    } quit;
    struct {
      uint8_t left_type;
      uint8_t right_type;
      uint8_t left[VEXLIN_TRIGGER_EFFECT_SIZE];
      uint8_t right[VEXLIN_TRIGGER_EFFECT_SIZE];
    } trigger_effects;
    struct {
      uint8_t r, g, b;
    } led_state;
    uint8_t player_index;
    VexlinIntensity intensity;
    struct {
      uint32_t frame_index;
      bool idr_requested;
    } fec_failure;
    struct {
      int32_t server_type;  // -1 unknown
      vexlin_connect_video_profile_t profile;
    } video_profile;
  };
} vexlin_event_t;

// One access unit (or a profile's codec header); `data` is valid during the call only.
// frames_lost: frames lost since the previous hand-over; frame_recovered: the frame's
// reference was rewritten to an older frame. true when the frame was accepted.
typedef bool (*vexlin_video_sample_callback_t)(uint8_t *data, size_t size, int32_t frames_lost,
                                               bool frame_recovered, void *user);
typedef void (*vexlin_event_cb_t)(vexlin_event_t *event, void *user);
// Called with true while the console shows content that may not be streamed.
typedef void (*vexlin_cant_display_cb_t)(void *user, bool cant_display);

typedef struct vexlin_display_sink_t {
  void *user;
  vexlin_cant_display_cb_t cant_display_cb;
} vexlin_display_sink_t;

// ---- The session ----

// Made by vexlin_session_new and released by vexlin_session_free; its fields are the core's own.
typedef struct vexlin_session_t vexlin_session_t;

// A new session, or null with the reason in `err`: 11 for a zero tunnel handle, a holepunch
// session or auto_regist; 2 when the host is not a numeric address; 4 when memory runs out; else
// the first failing step's code. `err` may be null.
vexlin_session_t *vexlin_session_new(const vexlin_connect_info_t *connect_info, vexlin_log_t *log,
                                     VexlinErrorCode *err);
// The session thread must have been joined. A null session is allowed.
void vexlin_session_free(vexlin_session_t *session);
VexlinErrorCode vexlin_session_start(vexlin_session_t *session);
// Returns at once; the session ends on its thread with reason 1 at its next check.
VexlinErrorCode vexlin_session_stop(vexlin_session_t *session);
VexlinErrorCode vexlin_session_join(vexlin_session_t *session);
// Copies the PIN; 4 when the copy cannot be allocated.
VexlinErrorCode vexlin_session_set_login_pin(vexlin_session_t *session, const uint8_t *pin, size_t pin_size);
// Copies the state under the controller lock (a lock failure returns its code).
VexlinErrorCode vexlin_session_set_controller_state(vexlin_session_t *session,
                                                    const vexlin_controller_state_t *state);
// Asks the console for an IDR frame through the stream connection, at most once per 1000 ms.
VexlinErrorCode vexlin_session_request_idr(vexlin_session_t *session);
// Sends one JPEG preview to the service's gateway on the stream transport: 11 for a null session
// or when the session's `gateway_frames` is off, else the transport's gateway frame sender's result.
VexlinErrorCode vexlin_session_send_gateway_frame(vexlin_session_t *session, const uint8_t *data, size_t size,
                                                  uint16_t width, uint16_t height);
// Forwarded to the control channel. `muted` is the microphone state before the toggle.
VexlinErrorCode vexlin_session_toggle_microphone(vexlin_session_t *session, bool muted);
VexlinErrorCode vexlin_session_connect_microphone(vexlin_session_t *session);
VexlinErrorCode vexlin_session_go_home(vexlin_session_t *session);
VexlinErrorCode vexlin_session_goto_bed(vexlin_session_t *session);
VexlinErrorCode vexlin_session_keyboard_set_text(vexlin_session_t *session, const char *text);
VexlinErrorCode vexlin_session_keyboard_accept(vexlin_session_t *session);
VexlinErrorCode vexlin_session_keyboard_reject(vexlin_session_t *session);
// Calls event_cb, when one is installed, on the calling thread.
void vexlin_session_send_event(vexlin_session_t *session, vexlin_event_t *event);
void vexlin_session_set_stream_connection_switch_received(vexlin_session_t *session);

// ---- Installed by the owner after init and before start ----

// Called on the session's threads; see vexlin_event_t for what the event points to.
void vexlin_session_set_event_cb(vexlin_session_t *session, vexlin_event_cb_t cb, void *user);
// The video receiver hands it every complete frame.
void vexlin_session_set_video_sample_cb(vexlin_session_t *session, vexlin_video_sample_callback_t cb, void *user);
// The audio and haptics receivers call these (copied).
void vexlin_session_set_audio_sink(vexlin_session_t *session, const vexlin_audio_sink_t *sink);
void vexlin_session_set_haptics_sink(vexlin_session_t *session, const vexlin_audio_sink_t *sink);
void vexlin_session_set_display_sink(vexlin_session_t *session, const vexlin_display_sink_t *sink);

// ---- Read by the owner while the session runs ----

// The video profile the stream uses (the control channel may have lowered the requested one).
vexlin_connect_video_profile_t vexlin_session_video_profile(const vexlin_session_t *session);
// The connection test's round-trip time in microseconds; 0 before it ran.
uint64_t vexlin_session_rtt_us(const vexlin_session_t *session);
// The latest copy handed in by vexlin_session_set_controller_state, under the controller lock.
vexlin_controller_state_t vexlin_session_controller_state(vexlin_session_t *session);
// The stream's bit rate as the stream connection measured it last, in Mbit/s.
double vexlin_session_measured_bitrate_mbps(const vexlin_session_t *session);
// The console's latest quality message.
void vexlin_session_get_quality(vexlin_session_t *session, vexlin_stream_quality_snapshot_t *out);
// The stream's packet statistics; its own mutex guards them.
vexlin_packet_stats_t *vexlin_session_packet_stats(vexlin_session_t *session);
// The stream transport, for the microphone's audio sender (vexlin/opusencoder.h).
struct vexlin_takion_t *vexlin_session_takion(vexlin_session_t *session);
// Sends bytes as they stand on the stream transport's socket.
VexlinErrorCode vexlin_session_send_raw(vexlin_session_t *session, const uint8_t *data, size_t size);
// The video receiver's count of frames lost so far; false while the stream has no receiver or
// its connection's lock is busy (the caller never waits for the stream thread).
bool vexlin_session_frames_lost_total(vexlin_session_t *session, int *total);
// Marks the video receiver as waiting for an IDR frame; nothing while the stream has none. Never
// waits for the stream thread: while the connection's lock is busy the transport thread marks
// the receiver before it hands on the next video packet.
void vexlin_session_set_waiting_for_idr(vexlin_session_t *session);
