// The console's side of the stream connection, for tests: on top of the transport console
// (console_takion.h) it puts the client's messages together from their data chunks, answers BIG
// the way a console does (opens the launch specification with the control cipher, takes the
// handshake key from it, agrees the ECDH secret, answers BANG with its own signed key), installs
// the console's stream ciphers once the client acknowledged BANG, sends STREAMINFO, and lets a
// test send control messages, rumble, pad information, trigger effects and encrypted audio and
// video packets. The script chooses the faults.
//
// Threads: one worker thread polls what the client
// sent and answers; tests call everything else from their own thread. One mutex guards the
// state; the transport console locks its own.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_audio.h"
#include "console_takion.h"
#include "ecdh.h"
#include "gkcrypt.h"
#include "vexlin/log.h"
#include "rpcrypt.h"

namespace console_stream {

using console_takion::Bytes;

struct Resolution {
  uint32_t width;
  uint32_t height;
  Bytes header;  // the codec header (parameter sets)
};

// 2 channels, 16 bits, 48000 Hz, 480 samples per frame.
inline const Bytes kAudioHeader = {0x02, 0x10, 0x00, 0x00, 0xbb, 0x80, 0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x00, 0x00};

struct Script {
  console_takion::Options takion;
  bool answer_big = true;  // false: BIG gets no BANG
  bool version_accepted = true;
  bool encrypted_key_accepted = true;
  int early_streaminfos = 0;  // copies of STREAMINFO sent just before BANG; then none after it
  bool send_streaminfo = true;
  std::vector<Resolution> resolutions = {{1280, 720, {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x1f}}};
  Bytes audio_header = kAudioHeader;
  // Called with BIG's launch specification (opened) before BANG and STREAMINFO go out, on the
  // console's worker thread: a console that streams what the client asked for picks its
  // resolutions (codec headers) here.
  std::function<void(const std::string &launch_spec_json, std::vector<Resolution> *resolutions)> on_launch_spec;
};

// What the console streams once STREAMINFO is out: access units cut into units of the unit size
// with repair units, audio packets beside them, units dropped by a seeded script, and at the end
// a Disconnect with the reason (none when it is empty).
struct StreamPlan {
  std::vector<Bytes> aus;   // access units, 4-byte start codes, no parameter sets
  unsigned loops = 1;       // the units again and again, frame indices going on (start with an IDR)
  size_t unit_size = 1000;  // bytes per unit including its 2-byte padding field
  double fec_ratio = 0.25;  // repair units per source unit, at least fec_min
  unsigned fec_min = 2;
  double drop_rate = 0.0;  // share of video and audio units never sent
  bool drop_within_fec = false;  // never drop more units of a frame than its repair units make good
  uint32_t seed = 1;
  std::chrono::microseconds frame_interval{2000};
  console_audio::AudioSource *audio = nullptr;  // one packet per frame when given
  std::chrono::milliseconds end_delay{300};      // between the last frame and the Disconnect
  std::string end_reason = "Server shutting down";
  // Which access units are key frames. When given, each IDR request of the client makes the
  // next frame sent the next key frame.
  std::vector<bool> key;
  // Units per frame at most, repair units included: the client's error correction takes no
  // more. A frame with more source units than this fails the play; its repair units are cut
  // down to fit.
  unsigned max_units = 256;
};

// What was sent of a plan.
struct PlayReport {
  size_t frames = 0;
  size_t units = 0;          // video units of every frame, dropped ones included
  size_t units_dropped = 0;  // video units not sent
  size_t audio_packets = 0;
  size_t audio_dropped = 0;
  std::vector<unsigned> dropped_per_frame;  // video units dropped of each frame
  std::vector<unsigned> fec_per_frame;      // repair units of each frame
  std::vector<uint64_t> last_unit_sent_us;  // steady clock, after each frame's last unit went out
  // Steady clock, just before each frame's last source unit went out: without loss the client
  // has the whole frame once that unit is in. 0 when it was dropped.
  std::vector<uint64_t> last_source_unit_us;
  std::vector<size_t> last_source_unit_bytes;  // that unit's datagram size
  std::vector<size_t> au_of_frame;             // which access unit of the plan each frame was
  size_t idr_answered = 0;  // IDR requests answered with a key frame
};

// One frame cut into units: each source unit holds its padding length (16-bit big-endian) and
// up to unit_size - 2 bytes of the frame; repair units follow. `sent` sizes trim the padding.
struct CutFrame {
  unsigned k = 0, m = 0;
  std::vector<Bytes> units;
};
CutFrame cut_frame(const Bytes &frame, size_t unit_size, unsigned fec);

// One message of the client, put together from its data chunks.
struct Message {
  uint16_t channel = 0;
  uint8_t data_type = 0;
  Bytes bytes;
  std::vector<size_t> pieces;   // payload bytes of each chunk
  std::vector<uint8_t> flags;   // chunk flags of each chunk
  int64_t type = -1;            // the control message's type when it decodes
};

// What the console read from BIG.
struct Big {
  bool seen = false;
  uint32_t client_version = 0;
  std::string session_key;
  std::string launch_spec_json;  // opened with the control cipher
  Bytes encrypted_key;
  Bytes ecdh_pub_key;
  Bytes handshake_key;  // from the launch specification
};

class Console {
 public:
  Console();
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // `rpcrypt` is the control cipher the console shares with the client.
  bool start(const Script &script, const vexlin_rpcrypt_t &rpcrypt);
  void stop();
  uint16_t port() const { return takion_.port(); }
  console_takion::Console &takion() { return takion_; }

  std::vector<Message> messages();
  // Messages of a control message type.
  std::vector<Message> messages_of(int64_t type);
  bool wait(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(5));
  Big big();
  // BANG is done and the console signs what it sends (STREAMINFO went out when scripted).
  bool streaming();

  // Sending to the client; every message is one data chunk with flags 1.
  void send_message(const Bytes &protobuf, uint16_t channel = 1);
  void send_data(uint8_t data_type, const Bytes &payload);
  void send_disconnect(const std::string &reason);
  void send_streaminfo();
  void send_connection_quality(bool with_target_bitrate, uint32_t target_bitrate);
  void send_info(uint32_t bitrate);
  // An audio, haptics or video packet, its payload encrypted with the console's cipher.
  void send_av(const vexlin_takion_av_packet_t &packet, const Bytes &payload, uint8_t audio_marker = 0);
  uint8_t version() const { return version_; }

  // The client's input and microphone as the console reads them (packets opened with the
  // client's cipher, in arrival order): the button word after each feedback history packet,
  // the body sizes of the feedback state packets, the payloads of the microphone packets.
  std::vector<uint32_t> feedback_buttons();
  std::vector<size_t> feedback_state_sizes();
  std::vector<Bytes> mic_payloads();
  // One history body (events newest first) applied to a button word: the newest event of each
  // button in it decides that button; buttons without an event keep their bit. False when the
  // body does not read as events.
  static bool apply_history(const Bytes &body, uint32_t *buttons);
  // Streams the plan on the calling thread, frame by frame, until it is done or `abort` is set;
  // false when streaming never began (no BANG within 10 s) or a frame could not be cut.
  bool play(const StreamPlan &plan, const std::atomic<bool> *abort, PlayReport *report);

  // Encoders of the console's messages.
  static Bytes streaminfo_message(const std::vector<Resolution> &resolutions, const Bytes &audio_header);
  static Bytes disconnect_message(const std::string &reason);

 private:
  void run();
  void poll_locked();
  void on_message_locked(Message &m);
  void on_big_locked(const Message &m);
  void send_message_locked(const Bytes &protobuf, uint16_t channel, uint8_t data_type = 0);

  Script script_;
  vexlin_rpcrypt_t rpcrypt_{};
  console_takion::Console takion_;
  vexlin_log_t log_{};
  std::thread thread_;
  bool stop_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t cursor_ = 0;  // datagrams of the client already looked at
  bool have_tsn_ = false;
  uint32_t next_client_tsn_ = 0;
  bool in_message_ = false;
  Message current_;
  std::vector<Message> messages_;
  uint32_t next_tsn_ = 0;
  Big big_;
  vexlin_ecdh_t ecdh_{};
  bool ecdh_ready_ = false;
  vexlin_gkcrypt_t crypt_local_{};   // index 3: what the console sends
  vexlin_gkcrypt_t crypt_remote_{};  // index 2: what the client sends
  bool crypt_made_ = false;
  bool crypt_ready_ = false;  // installed in the transport console
  bool bang_sent_ = false;
  uint32_t bang_tsn_ = 0;
  bool streaming_ = false;
  uint8_t version_ = 12;
};

}  // namespace console_stream
